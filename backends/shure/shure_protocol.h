// The Shure TCP 2202 text protocol: command framing, stream cutting and reply handling
// over one unit's record. Pure: no sockets, no locks (the client holds its lock around it).
#pragma once

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/channel_record.h"
#include "core/json_text.h"

namespace tess::backends::shure {

// The receive buffer is cut to its tail when a unit floods it without closing a message.
inline constexpr size_t STREAM_BUFFER_MAX = 65536;
inline constexpr size_t STREAM_BUFFER_KEEP = 4096;
// Channel (and bay) numbers a unit may report; others are dropped so a unit cannot grow
// the table without bound.
inline constexpr int MAX_CHANNEL = 64;
// Longest text kept from a reply (names, IDs, models, state words).
inline constexpr size_t REPLY_TEXT_MAX = 64;
// Slots a channel keeps ShowLink state for.
inline constexpr size_t MAX_SLOTS = 16;

// The order the records' keys have always had on the wire: the first seven as a channel
// starts, then as a unit's first full answer and its meters add them.
inline constexpr Field SHURE_FIELDS[] = {
    Field::name,         Field::frequency,       Field::battery,
    Field::rf_level,     Field::audio_level,     Field::q_level,
    Field::online,       Field::battery_runtime, Field::interference,
    Field::showlink,     Field::rf_dbm,          Field::antenna,
    Field::iem,          Field::on_air,          Field::tx_power,
    Field::detected,     Field::charge_percent,  Field::charge_status,
    Field::time_to_full,
};

struct ShureChannel {
  ChannelRecord rec;                         // the shared channel record
  std::optional<double> aud_ts;              // monotonic time of the last audio update
  std::map<std::string, std::string> slots;  // slot -> state (upper-cased)
  std::string active_slot;
  std::map<std::string, long long> showlink;  // slot -> ShowLink value
  std::size_t freq_digits = 0;                // width of the FREQUENCY the unit reports (kHz, zero-padded)
};

struct ShureDevice {
  std::string ip;
  std::string model = "Shure Device";
  std::string device_id = "Shure Device";
  std::string cid;
  int num_bays = 8;
  bool num_bays_locked = false;
  bool online = false;
  bool discovered = false;
  std::map<int, ShureChannel> channels;
};

// "< SET 1 FREQUENCY 0578350 >": the frequency in kHz, zero-padded to the width the unit reports
// (6 when not known); nullopt when hz is not a whole number of kHz or does not fit.
std::optional<std::string> frequency_command(int ch, long long hz, std::size_t digits);

// "< GET DEVICE_NAME >\r\n": one framed command.
std::string command(std::initializer_list<std::string_view> words);
std::string command(const std::vector<std::string>& words);

// Appends incoming bytes (non-ASCII dropped) to buffer and takes out every complete
// "<...>" message, trimmed. Text that can never start a message is dropped; a buffer that
// grows past STREAM_BUFFER_MAX keeps only its last STREAM_BUFFER_KEEP characters.
std::vector<std::string> parse_stream(std::string& buffer, std::string_view incoming);

// The channel, created with its initial values when new; nullptr when ch is out of range.
ShureChannel* channel(ShureDevice& dev, long long ch);

// Applies one message to the unit's record; `now` is monotonic seconds (peak hold).
// Throws std::invalid_argument for a message that breaks off (what was done stays).
void handle_message(ShureDevice& dev, std::string_view msg, double now);

// The record's ShowLink from its slots.
void _refresh_showlink(ShureChannel& ch);

// Words split at white space.
std::vector<std::string> split_words(std::string_view text);
// A decimal integer (sign allowed, leading zeros allowed, at most 18 digits).
std::optional<long long> parse_int(std::string_view w);
// Text inside the first pair of braces, trimmed; else the rest after `keyword`, trimmed.
std::string value_after(std::string_view msg, std::string_view keyword);
// Control characters dropped, cut to REPLY_TEXT_MAX.
std::string clean_reply_text(std::string_view s);

}  // namespace tess::backends::shure
