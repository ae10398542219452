#pragma once

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qel_api_proto {

// The multi-line debug form of a flat record, as the MSP service logs the
// BoardInfo it reads at start-up (the one record written this way):
//
//   BoardInfo {
//       board_identifier: "…",
//       hardware_revision: 3,
//       …
//   }
//
// Fields in declaration order, four-space indent, a comma after every value,
// no line feed after the closing brace; strings in their debug form (see
// status_text.hpp). Records with message or list fields are not written this
// way anywhere in the system and are not supported.
std::string debug_text(const google::protobuf::Message& message);

}  // namespace qel_api_proto
