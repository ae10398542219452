#pragma once
// A fake flight controller for tests, demos and benchmarks. It speaks MSP v1
// and v2 (its own framing, written from the protocol, independent of the
// project's codec) over a loopback TCP listener or over a pseudo-terminal,
// and carries a Dynamixel 1.0 bus behind the custom commands 0x3000 (SET:
// an instruction packet) and 0x3001 (GET: the pending status packet).
//
// - A GET (a v1 frame, or v2 with flag 0) is answered from a table of
//   payloads per code, in the request's version, with one write.
// - A SET (v2 with flag 1) is recorded and not answered, unless
//   answer_sets(true) makes the fake answer every SET as a flight
//   controller's firmware does.
// - Every frame received is recorded in arrival order.
// - Faults are scripted per code (see Fault).
// - parse_as_firmware(true) reads the line as a real controller's firmware
//   does (fake_fc_parser.hpp), for tests of what a frame cut short leaves
//   behind.
//
// One serving thread per transport; all methods are thread-safe. The
// destructor stops serving and closes everything.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_fc_parser.hpp"
#include "utils/bytes.hpp"
#include "utils/unique_fd.hpp"

namespace qel_test_support {

enum class FaultKind {
    None,
    ErrorDirection,   // reply with direction '!'
    BadChecksum,      // reply with a wrong checksum byte
    OtherCode,        // reply carries `other_code` (and that code's payload)
    OtherCodeFirst,   // a frame of `other_code`, then the right frame: in one
                      // write, or with `delay` set in two writes that far apart
    TwoFrames,        // the right frame, then a second one with `second_payload`
    Partial,          // only the first `partial_bytes` bytes of the reply
    Garbage,          // noise bytes before the reply
    StrayPrefix,      // a stray "$M" right before the reply, in the same write
    Delay,            // reply after `delay` (past the link's time-out: a late reply)
    NoReply,          // never answer
    Split,            // the reply in two writes, `delay` apart
    Close,            // close the connection instead of answering (TCP)
    CloseAfterReply,  // answer, then close the connection (TCP)
    EmptyPayload,     // answer with an empty payload
    AnswerSet,        // on a SET's code: answer the SET after all (an empty v2
                      // frame of its code), `delay` after it arrived
};

struct Fault {
    FaultKind kind = FaultKind::None;
    std::uint16_t other_code = 0;
    Bytes second_payload;
    std::size_t partial_bytes = 5;
    std::chrono::milliseconds delay{0};
    bool once = false;  // clear the fault after its first use
};

// How a TCP connection ended, as the fake read it.
enum class LineEnd {
    Closed,  // a read returned 0: the peer closed it in order (or drop_connection())
    Reset,   // a read failed: the peer reset it
};

// Faults of the Dynamixel bus, per device.
enum class DxlFault { None, BadChecksum, Truncated, WrongHeader, ShortLength, FewerParams, OtherId, Stale };

class FakeFc {
public:
    FakeFc();  // with plausible telemetry for every code the service reads
    ~FakeFc();
    FakeFc(const FakeFc&) = delete;
    FakeFc& operator=(const FakeFc&) = delete;

    // Starts serving on 127.0.0.1 (port 0: any free port); returns the port.
    std::uint16_t listen_tcp(std::uint16_t port = 0);
    // The receive buffer (SO_RCVBUF) of the TCP connections it accepts, as
    // small as a controller's or a bridge's; 0: the system's default, large
    // enough on loopback to take a long queue of commands whole. Set before
    // listen_tcp().
    void receive_buffer(int bytes) { receive_buffer_ = bytes; }
    // Starts serving a pseudo-terminal; returns the path of its tty. Paced:
    // every byte takes its time each way, as on a line of `baud_rate` (8N1:
    // 86.8 µs at 115200), and the fake takes bytes off the pty no faster
    // than that, so a writer ahead of the line fills the pty's buffer and
    // waits, as on a real line.
    std::string open_pty(bool paced = true, std::uint32_t baud_rate = 115200);

    // On: every SET is answered at once with an empty frame of its code,
    // '>' for a code the service writes, '!' for any other, as the firmware
    // of a real flight controller does although the SET asks for no reply.
    void answer_sets(bool on) { answer_sets_ = on; }

    // As a controller still working through SETs an earlier host wrote (a
    // process stopped a moment ago): its firmware answers each ('>', an
    // empty frame of its code) to whoever holds the line now. On the next
    // TCP connection the fake accepts, the answers to `at_accept` go out at
    // once, and those to `before_reply` once a GET has come on it (on the
    // pty: the next GET), before that GET's reply; each in a write of its
    // own, and one a command cycle (command_cycle()). A later call replaces
    // the answers still due, also those going out.
    void answer_earlier_sets(std::vector<std::uint16_t> at_accept, std::vector<std::uint16_t> before_reply);

    // As a controller whose firmware carries out one command per task cycle
    // (about 10 ms): each command received, and each answer to an earlier
    // host's SET, waits for the next cycle, `cycle` after the one before,
    // in order; what arrives meanwhile waits on the line unread. 0 (the
    // default): at once.
    void command_cycle(std::chrono::milliseconds cycle);
    // The fake goes on taking bytes off the line, as into a controller's
    // receive buffer, but carries out none of the commands in them until it
    // has taken `bytes` bytes in all (parts of frames and bytes outside
    // frames count, as for wait_for_bytes()); then it goes on with them.
    void defer_commands_until(std::size_t bytes);

    // On: the line is read as a flight controller's firmware reads it
    // (FirmwareParser: byte by byte, no inter-byte time-out, no size limit,
    // its state kept across TCP connections), the bytes outside a frame are
    // recorded (outside_frames()), and a GET of a code without a row in the
    // reply table is answered with an empty '!' frame of its code, as the
    // firmware answers a command it does not have. Set before serving.
    void parse_as_firmware(bool on) { firmware_ = on; }
    // With parse_as_firmware(true): every byte read outside a frame so far.
    Bytes outside_frames() const;

    // The canned reply table: one row per code.
    void set_reply(std::uint16_t code, Bytes payload);
    void remove_reply(std::uint16_t code);  // a GET of it then gets no answer
    void set_fault(std::uint16_t code, Fault fault);
    void clear_fault(std::uint16_t code);

    // While a code is held, its replies wait until release() (lets a test
    // queue commands while the other side is busy on a known exchange).
    void hold(std::uint16_t code);
    void release(std::uint16_t code);

    // Stops taking bytes off the line for good, as a controller whose
    // firmware hung: what is written to it fills the line's buffers, and
    // then the writer waits. No byte written after it returns is taken.
    void stall();
    // After stall(): waits until bytes wait on the stalled line (the link
    // went on writing); false on time-out, on resume() or when the fake
    // stops.
    bool wait_for_stalled_input(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // After stall(): takes bytes off the line again.
    void resume();
    // The bytes waiting unread on the current TCP connection or pty (what
    // the controller's side of the line holds and has not read); 0 with no
    // connection.
    std::size_t held() const;

    // Writes bytes nobody asked for on the current TCP connection or pty.
    void send_unsolicited(const Bytes& bytes);
    // Closes the current TCP connection (a flight-controller restart).
    void drop_connection();

    std::vector<ReceivedFrame> frames() const;
    std::size_t frame_count() const;
    // Waits until at least n frames were received; false on time-out.
    bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until at least n bytes were taken off the line (parts of
    // frames count); false on time-out.
    bool wait_for_bytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::size_t connections_accepted() const { return accepted_.load(); }
    // Waits until the fake has closed n TCP connections (a Close fault, a
    // dropped connection); false on time-out.
    bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // How each TCP connection the fake read to its end ended, in order (not
    // those it closed itself or replaced by a newer one).
    std::vector<LineEnd> line_ends() const;

    // The Dynamixel bus: 256-byte register files per device id.
    void add_dxl_device(std::uint8_t id);
    void set_dxl_register(std::uint8_t id, std::uint8_t addr, std::uint8_t value);
    std::uint8_t dxl_register(std::uint8_t id, std::uint8_t addr) const;
    void set_dxl_error(std::uint8_t id, std::uint8_t error_byte);
    void set_dxl_fault(std::uint8_t id, DxlFault fault);

    void stop();

    static std::uint8_t crc8(const std::uint8_t* data, std::size_t n);

private:
    struct DxlDevice {
        std::array<std::uint8_t, 256> regs{};
        std::uint8_t error = 0;
        DxlFault fault = DxlFault::None;
        Bytes last_status;
    };

    void serve_tcp();
    void serve_pty(bool paced);
    using Clock = std::chrono::steady_clock;
    // Consumes complete frames from `in` (with parse_as_firmware: every
    // byte, through `parser`); writes replies through `fd`. `landed` (paced
    // lines only) holds when each byte of `in` arrived. Returns false when
    // the connection should be closed.
    bool process(Bytes& in, std::vector<Clock::time_point>* landed, int fd, FirmwareParser& parser);
    bool process_as_firmware(Bytes& in, std::vector<Clock::time_point>* landed, int fd, FirmwareParser& parser);
    // Records a frame received and answers it. false: close the connection.
    bool received(const ReceivedFrame& f, int fd, std::optional<Clock::time_point> request_end);
    // Answers one request; `request_end` is set on a paced line. false: close
    // the connection.
    bool answer(const ReceivedFrame& req, int fd, std::optional<Clock::time_point> request_end);
    // A SET is answered only under FaultKind::AnswerSet or answer_sets().
    void answer_set(const ReceivedFrame& req, int fd, std::optional<Clock::time_point> request_end);
    // The code's fault, cleared when it applies once.
    std::optional<Fault> take_fault(std::uint16_t code);
    // Reads what waits on `fd` (a connection or the pty), unless stall()
    // came first: nullopt then. Otherwise read()'s result, errno set on -1.
    std::optional<ssize_t> take_input(int fd, std::uint8_t* buf, std::size_t size);
    // The serving thread's turn while stalled: notes when input waits on
    // `fd` (without taking it) and sleeps a little; false when stopping.
    bool idle_stalled(int fd);
    // Counts bytes taken off the line.
    void took(std::size_t n);
    // Sleeps, woken by stop(); false when stopping.
    bool pause(std::chrono::milliseconds time);
    bool pause_until(Clock::time_point t);
    // Waits for the command cycle that carries out a command that arrived
    // at `at` (a paced line's time; now when unset), and moves a set `at`
    // to that cycle. false when stopping.
    bool carry_out(std::optional<Clock::time_point>& at);
    // Writes the answers `due` still holds to an earlier host's SETs, one a
    // command cycle, the first from `at` (paced lines), until the line is
    // gone. false when stopping.
    bool answer_earlier(std::vector<std::uint16_t>& due, int fd, std::optional<Clock::time_point> at);
    void handle_dxl_set(const Bytes& packet);
    Bytes dxl_status(std::uint8_t id, std::uint8_t error, const Bytes& params) const;
    // Paced: the bytes go on the line from `from` (default now) or once the
    // line is free. false when the line is gone.
    bool write_out(int fd, const Bytes& bytes, bool paced, std::optional<Clock::time_point> from = std::nullopt);

    static Bytes frame(int version, std::uint8_t direction, std::uint16_t code, const Bytes& payload);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::uint16_t, Bytes> replies_;
    std::map<std::uint16_t, Fault> faults_;
    std::map<std::uint16_t, bool> held_;
    std::vector<ReceivedFrame> frames_;
    std::size_t bytes_taken_ = 0;
    std::map<std::uint8_t, DxlDevice> dxl_;
    Bytes dxl_pending_;
    int current_fd_ = -1;  // the connection or pty master being served
    // A paced line, one byte time per byte each way (pty thread only): when
    // the incoming and the outgoing direction are free again.
    Clock::time_point line_in_free_{};
    Clock::time_point line_out_free_{};

    std::atomic<bool> answer_sets_{false};
    std::size_t defer_until_ = 0;  // under mutex_
    // Whether commands taken now wait (defer_commands_until()).
    bool deferring() const;
    std::atomic<bool> firmware_{false};
    Bytes outside_;  // under mutex_
    std::atomic<bool> stalled_{false};
    bool stalled_input_ = false;  // under mutex_
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::size_t closed_ = 0;  // under mutex_
    std::vector<LineEnd> line_ends_;  // under mutex_
    // Answers to an earlier host's SETs (answer_earlier_sets), under mutex_:
    // for the next connection; those going out now; and those the current
    // connection or the pty still gets before a GET's reply.
    std::vector<std::uint16_t> earlier_at_accept_;
    std::vector<std::uint16_t> earlier_before_reply_;
    std::vector<std::uint16_t> earlier_now_;
    std::vector<std::uint16_t> earlier_due_;
    // The command cycle (command_cycle()) and when the last one was, under mutex_.
    std::chrono::milliseconds cycle_{0};
    Clock::time_point last_cycle_{};
    int receive_buffer_ = 0;
    // One byte's time on a paced pty (10 bits at its baud rate).
    std::chrono::nanoseconds byte_time_{86'806};
    qel_api_utils::UniqueFd listen_fd_;
    qel_api_utils::UniqueFd pty_master_;
    qel_api_utils::UniqueFd pty_slave_keep_;
    std::thread tcp_thread_;
    std::thread pty_thread_;
};

}  // namespace qel_test_support
