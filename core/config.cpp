#include "core/config.hpp"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/diagnostics.hpp"
#include "core/handshake.hpp"

namespace Quorvane {

bool operator==(const RateLimitConfig& a, const RateLimitConfig& b) {
    return a.enabled == b.enabled && a.messages_per_second == b.messages_per_second &&
           a.burst_size == b.burst_size &&
           a.handshake_attempts_per_minute == b.handshake_attempts_per_minute &&
           a.connections_per_minute == b.connections_per_minute;
}

bool operator==(const ConnectionLimitConfig& a, const ConnectionLimitConfig& b) {
    return a.enabled == b.enabled && a.max_per_ip == b.max_per_ip && a.max_total == b.max_total;
}

bool operator==(const MessageLimitConfig& a, const MessageLimitConfig& b) {
    return a.enabled == b.enabled && a.max_ws_frame_size == b.max_ws_frame_size &&
           a.max_decrypted_payload == b.max_decrypted_payload;
}

bool operator==(const TimeoutConfig& a, const TimeoutConfig& b) {
    return a.enabled == b.enabled && a.handshake_ms == b.handshake_ms && a.idle_ms == b.idle_ms &&
           a.check_interval_ms == b.check_interval_ms && a.request_ms == b.request_ms;
}

bool operator==(const ReservedOpcodes& a, const ReservedOpcodes& b) {
    return a.RESPONSE == b.RESPONSE && a.STREAM_START == b.STREAM_START &&
           a.STREAM_DATA == b.STREAM_DATA && a.STREAM_END == b.STREAM_END &&
           a.STREAM_CANCEL == b.STREAM_CANCEL;
}

bool operator==(const Config& a, const Config& b) {
    return a.rate_limit == b.rate_limit && a.connection_limits == b.connection_limits &&
           a.message_limits == b.message_limits && a.timeouts == b.timeouts &&
           a.opcodes == b.opcodes && a.supported_versions == b.supported_versions;
}

Config Config::with_defaults() {
    Config config;
    config.supported_versions.assign(SUPPORTED_VERSIONS.begin(), SUPPORTED_VERSIONS.end());
    return config;
}

namespace {

const char WARNING_PREFIX[] = "[Quorvane] Warning: ";

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;  // not a digit in any base used here
}

// Unsigned text-to-number conversion: optional leading white space, an
// optional sign ("-" negates modulo 2^64), in base 16 an optional "0x"
// prefix, then the longest run of digits; anything after it is ignored.
// Throws std::invalid_argument without digits, std::out_of_range when the
// number does not fit in 64 bits.
uint64_t to_unsigned(std::string_view text, unsigned base) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // "0x" counts as a prefix only when a hex digit follows; otherwise the
    // "0" alone is the number.
    if (base == 16 && i + 2 < text.size() && text[i] == '0' &&
        (text[i + 1] == 'x' || text[i + 1] == 'X') && digit_value(text[i + 2]) < 16)
        i += 2;

    const std::size_t first_digit = i;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int d = digit_value(text[i]);
        if (d >= static_cast<int>(base)) break;
        const uint64_t digit = static_cast<uint64_t>(d);
        if (value > (UINT64_MAX - digit) / base) overflow = true;
        value = value * base + digit;
    }
    if (i == first_digit) throw std::invalid_argument("no digits to convert");
    if (overflow) throw std::out_of_range("number does not fit in 64 bits");
    return negative ? 0 - value : value;
}

// Hexadecimal only when the value looks like "0x..." with at least one more
// character; a bare "0x" is the decimal 0.
uint64_t parse_number(std::string_view value) {
    const bool hex = value.size() >= 3 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    return to_unsigned(value, hex ? 16 : 10);
}

bool is_version_char(char c) { return digit_value(c) < 16 || c == 'x' || c == 'X'; }

// Every maximal run of hex-looking characters, read as hexadecimal. An empty
// result means the value held no run at all.
std::vector<uint16_t> parse_versions(std::string_view value) {
    std::vector<uint16_t> versions;
    std::size_t i = 0;
    while (i < value.size()) {
        if (!is_version_char(value[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < value.size() && is_version_char(value[end])) ++end;
        versions.push_back(static_cast<uint16_t>(to_unsigned(value.substr(i, end - i), 16)));
        i = end;
    }
    return versions;
}

bool parse_bool(std::string_view value) { return value == "true" || value == "yes" || value == "1"; }

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    std::size_t end = text.size();
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return text.substr(begin, end - begin);
}

bool* section_flag(Config& config, std::string_view section) {
    if (section == "rate_limiting") return &config.rate_limit.enabled;
    if (section == "connection_limits") return &config.connection_limits.enabled;
    if (section == "message_limits") return &config.message_limits.enabled;
    if (section == "timeouts") return &config.timeouts.enabled;
    return nullptr;
}

uint32_t* field32(Config& config, std::string_view key) {
    if (key == "messages_per_second") return &config.rate_limit.messages_per_second;
    if (key == "burst_size") return &config.rate_limit.burst_size;
    if (key == "handshake_attempts_per_minute") return &config.rate_limit.handshake_attempts_per_minute;
    if (key == "connections_per_minute") return &config.rate_limit.connections_per_minute;
    if (key == "max_per_ip") return &config.connection_limits.max_per_ip;
    if (key == "max_total") return &config.connection_limits.max_total;
    if (key == "max_ws_frame_size") return &config.message_limits.max_ws_frame_size;
    if (key == "max_decrypted_payload") return &config.message_limits.max_decrypted_payload;
    if (key == "handshake_ms") return &config.timeouts.handshake_ms;
    if (key == "idle_ms") return &config.timeouts.idle_ms;
    if (key == "check_interval_ms") return &config.timeouts.check_interval_ms;
    if (key == "request_ms") return &config.timeouts.request_ms;
    return nullptr;
}

uint16_t* field16(Config& config, std::string_view key) {
    if (key == "RESPONSE") return &config.opcodes.RESPONSE;
    if (key == "STREAM_START") return &config.opcodes.STREAM_START;
    if (key == "STREAM_DATA") return &config.opcodes.STREAM_DATA;
    if (key == "STREAM_END") return &config.opcodes.STREAM_END;
    if (key == "STREAM_CANCEL") return &config.opcodes.STREAM_CANCEL;
    return nullptr;
}

// Sets the field `key` names from `value`. Conversion failures propagate as
// std::invalid_argument / std::out_of_range before anything is stored.
void apply_key(Config& config, std::string_view section, std::string_view key,
               std::string_view value) {
    if (key == "enabled") {
        if (bool* flag = section_flag(config, section)) *flag = parse_bool(value);
    } else if (uint32_t* field = field32(config, key)) {
        *field = static_cast<uint32_t>(parse_number(value));
    } else if (uint16_t* field = field16(config, key)) {
        *field = static_cast<uint16_t>(parse_number(value));
    } else if (key == "supported_versions") {
        std::vector<uint16_t> versions = parse_versions(value);
        if (!versions.empty()) config.supported_versions = std::move(versions);
    }
}

bool is_directory(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

}  // namespace

Config Config::from_yaml(const std::string& path) {
    Config config;
    std::ifstream in;
    // A directory opens on some systems but can never be read as a file.
    if (!is_directory(path)) in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        log_line(WARNING_PREFIX, "could not open config file '" + path + "'. Using defaults.");
        return config;
    }

    std::string section;
    std::string raw;
    uint64_t line_number = 0;
    // getline stops at end of file and at a read error alike; both end loading.
    while (std::getline(in, raw)) {
        ++line_number;
        std::string_view line(raw);
        const std::size_t comment = line.find('#');
        if (comment != std::string_view::npos) line = line.substr(0, comment);
        line = trim(line);
        if (line.empty()) continue;

        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (value.empty()) {
            section.assign(key.data(), key.size());
            continue;
        }
        try {
            apply_key(config, section, key, value);
        } catch (const std::logic_error& e) {
            // std::invalid_argument or std::out_of_range from the conversion.
            log_line(WARNING_PREFIX, "invalid value at line " + std::to_string(line_number) + " ('" +
                                         std::string(value) + "'): " + e.what());
        }
    }
    return config;
}

}  // namespace Quorvane
