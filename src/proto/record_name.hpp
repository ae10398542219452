#pragma once

#include <string>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace qel_api_proto {

// The generated record name of a message, used in decode errors, JSON
// reader errors and debug texts: runs of capitals form one word that keeps
// only its first capital ("FCVersion" -> "FcVersion", "SetRawRC" ->
// "SetRawRc", "QRCode" -> "QrCode"); nested messages go by their own name
// ("Blob"). Pure; callable from any thread.
std::string record_name(const google::protobuf::Descriptor& descriptor);

}  // namespace qel_api_proto
