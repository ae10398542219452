/*
 * Counts the answers due to SETs and sorts the frames decoded during a GET. The first frame of the
 * asked code, or any frame with a bad checksum, is kept as the reply and ends the search. Answers
 * to the resync run, to set-only codes or to counted SETs are dropped as earlier answers. Anything
 * else only logs a warning.
 */
#include "msp/detail/reply_finder.hpp"

#include "msp/detail/log_target.hpp"
#include "msp/detail/resync.hpp"
#include "msp/set_codes.hpp"
#include "utils/log/log.hpp"

namespace qel_api_msp::detail {

void SetAnswersDue::written(std::uint16_t code) {
    // Set-only codes are known by their code alone, so only other codes are counted; writing one
    // code twice gives a count of 2, so two answers of it are accepted.
    if (!set_codes::is_set_only(code)) ++due_[code];
}

bool SetAnswersDue::take(std::uint16_t code) {
    auto it = due_.find(code);
    if (it == due_.end()) return false;
    // The entry goes once its count reaches zero, so a third answer after two writes finds nothing
    // and is logged as a mismatch.
    if (--it->second == 0) due_.erase(it);
    return true;
}

ReplyFinder::ReplyFinder(codec::Decoder& decoder, std::uint16_t code, SetAnswersDue& answers_due)
    : decoder_(decoder), code_(code), answers_due_(answers_due) {
    // Starts from an empty decoder, so a half-decoded frame from an earlier read does not carry
    // into this search.
    decoder_.clear();
}

qel_api_utils::traits::Taken ReplyFinder::take(qel_api_utils::ByteView bytes) {
    using qel_api_utils::traits::Taken;
    // Once the reply is found, no more bytes are decoded, so the reply stays the first match.
    if (reply_) return Taken::Reply;
    Taken taken = Taken::Nothing;
    for (auto& frame : decoder_.decode_bytes(bytes)) {
        if (frame.crc_error || frame.code == code_) {
            reply_ = std::move(frame);
            return Taken::Reply;
        }
        if (frame.code == kResyncAnswerCode) {
            QEL_DEBUG(kDaemonLogTarget, "Answer to the resync skipped");
            taken = Taken::EarlierAnswer;
        } else if (set_codes::is_set_only(frame.code) || answers_due_.take(frame.code)) {
            QEL_DEBUG(kDaemonLogTarget, "Answer to SET {} skipped ({})", frame.code,
                      frame.is_error ? "refused" : "accepted");
            taken = Taken::EarlierAnswer;
        } else {
            QEL_WARN(kDaemonLogTarget, "Code mismatch: запросили {} получили {}", code_, frame.code);
        }
    }
    // A mismatch never lowers taken, so a batch that has only mismatched frames returns Nothing.
    return taken;
}

}  // namespace qel_api_msp::detail
