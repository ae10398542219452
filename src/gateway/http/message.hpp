#pragma once
// The gateway's protocol-neutral request and response. An HTTP/1.1
// connection and an HTTP/2 stream both fill one Request, hand it with a
// BodySource to the application (Handler), and write the Response it returns,
// so the cross-origin rule, routing, body extraction and the route handlers
// exist once for both protocols.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_gateway::http {

// One header field. Names are lower case (HTTP/2 sends them so; HTTP/1.1
// names are lower-cased on arrival); values are the raw bytes received.
struct Header {
    std::string name;
    std::string value;

    friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
    // The method token as received: "GET", "HEAD", "POST", "OPTIONS", ...
    std::string method;
    // The raw path: the request target (HTTP/1.1; of an absolute-form
    // target, the part after its authority) or :path (HTTP/2) up to the
    // first '?', not percent-decoded.
    std::string path;
    // Every header field in arrival order (HTTP/2 pseudo-headers excluded).
    std::vector<Header> headers;
    // Stopped when the client goes away before its answer: its HTTP/2 stream
    // is reset or closed, its connection ends, or an HTTP/1.1 client closes
    // its connection after its whole request arrived. What the handler
    // starts for the request (a gRPC call) registers its cancellation here;
    // once it has stopped nothing the handler returns is sent. Set by the
    // connection; null for a request built without one.
    std::shared_ptr<qel_api_utils::runtime::StopRegistry> client_gone;
    // The hosts the client names, as received, in arrival order: over
    // HTTP/1.1 one, the Host field or the authority of an absolute-form
    // target (which overrides the field); over HTTP/2 :authority and a host
    // field, each where present. None when it names none.
    std::vector<std::string> hosts;

    // The value of the first field named `name` (lower case), if any.
    const std::string* header(std::string_view name) const;
};

// Why a body could not be taken.
struct BodyError {
    enum class Kind {
        // The body is longer than the limit (declared or counted).
        TooLarge,
        // The peer went away, reset the stream, or sent a malformed body.
        Failed,
    };
    Kind kind = Kind::Failed;
    // For Failed: the transport's own text.
    std::string text;
};

using BodyResult = qel_api_utils::BasicResult<std::string, BodyError>;

// The body of one request, read on demand. A handler that never asks for it
// leaves it to the connection (an HTTP/1.1 connection drains or closes, an
// HTTP/2 stream is reset after the response has been sent). Owned by the
// connection; valid until the handler's coroutine has finished.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the whole body, at most `limit` bytes. A declared length over the
    // limit fails with TooLarge before anything is read (and before an
    // HTTP/1.1 client waiting for "100 Continue" is told to send); a body
    // that grows past the limit fails with TooLarge when it does. Called at
    // most once.
    virtual boost::asio::awaitable<BodyResult> read_all(std::size_t limit) = 0;
};

struct Response {
    unsigned status = 200;
    // Header fields to send, lower-case names. The connection adds
    // content-length itself (and never a body for HEAD requests, 1xx, 204
    // or 304, the last three without a content-length); it adds no other
    // field of its own besides date.
    std::vector<Header> headers;
    std::string body;
};

// The application: turns one request into its response. Runs on the
// connection's strand; never throws (an exception escaping it is a fault of
// the application, answered 500 and logged by the connection).
using Handler = std::function<boost::asio::awaitable<Response>(Request, std::shared_ptr<BodySource>)>;

}  // namespace qel_api_gateway::http
