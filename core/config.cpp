#include "core/config.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
    return a.enabled == b.enabled && a.max_per_ip == b.max_per_ip && a.max_total == b.max_total &&
           a.max_pending_total == b.max_pending_total && a.max_pending_per_ip == b.max_pending_per_ip;
}

bool operator==(const MessageLimitConfig& a, const MessageLimitConfig& b) {
    return a.enabled == b.enabled && a.max_ws_frame_size == b.max_ws_frame_size &&
           a.max_decrypted_payload == b.max_decrypted_payload && a.max_send_buffer == b.max_send_buffer &&
           a.send_stall_ms == b.send_stall_ms && a.max_streams == b.max_streams &&
           a.max_deferred_requests == b.max_deferred_requests;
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

bool operator==(const ReconnectConfig& a, const ReconnectConfig& b) {
    return a.enabled == b.enabled && a.initial_delay_ms == b.initial_delay_ms &&
           a.max_delay_ms == b.max_delay_ms && a.factor == b.factor &&
           a.max_attempts == b.max_attempts && a.jitter == b.jitter;
}

bool operator==(const KeepaliveConfig& a, const KeepaliveConfig& b) {
    return a.enabled == b.enabled && a.ping_interval_ms == b.ping_interval_ms &&
           a.pong_timeout_ms == b.pong_timeout_ms;
}

bool operator==(const TlsConfig& a, const TlsConfig& b) {
    return a.cert_file == b.cert_file && a.key_file == b.key_file && a.chain_file == b.chain_file &&
           a.ca_file == b.ca_file && a.verify_peer == b.verify_peer &&
           a.verify_hostname == b.verify_hostname;
}

bool operator==(const ClusterConfig& a, const ClusterConfig& b) {
    return a.servers == b.servers && a.node_name == b.node_name && a.subject_prefix == b.subject_prefix &&
           a.user == b.user && a.password == b.password && a.token == b.token &&
           a.tls_ca_file == b.tls_ca_file && a.tls_cert_file == b.tls_cert_file &&
           a.tls_key_file == b.tls_key_file && a.key_file == b.key_file && a.heartbeat_ms == b.heartbeat_ms &&
           a.node_timeout_ms == b.node_timeout_ms && a.connect_timeout_ms == b.connect_timeout_ms &&
           a.reconnect_wait_ms == b.reconnect_wait_ms;
}

bool operator==(const Config& a, const Config& b) {
    return a.rate_limit == b.rate_limit && a.connection_limits == b.connection_limits &&
           a.message_limits == b.message_limits && a.timeouts == b.timeouts &&
           a.opcodes == b.opcodes && a.reconnect == b.reconnect && a.keepalive == b.keepalive &&
           a.tls == b.tls && a.supported_versions == b.supported_versions && a.cluster == b.cluster;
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
bool looks_hex(std::string_view value) {
    return value.size() >= 3 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
}

uint64_t parse_number(std::string_view value) { return to_unsigned(value, looks_hex(value) ? 16 : 10); }

bool is_version_char(char c) { return digit_value(c) < 16 || c == 'x' || c == 'X'; }

// One run of a version list: its text and the number it reads as.
struct VersionRun {
    std::string_view text;
    uint64_t value;
};

// Every maximal run of hex-looking characters, read as hexadecimal. An empty
// result means the value held no run at all.
std::vector<VersionRun> parse_versions(std::string_view value) {
    std::vector<VersionRun> runs;
    std::size_t i = 0;
    while (i < value.size()) {
        if (!is_version_char(value[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < value.size() && is_version_char(value[end])) ++end;
        const std::string_view text = value.substr(i, end - i);
        runs.push_back({text, to_unsigned(text, 16)});
        i = end;
    }
    return runs;
}

bool parse_bool(std::string_view value) { return value == "true" || value == "yes" || value == "1"; }

// A switch that guards security, where a misspelt "on" must not quietly
// mean false: only the three true and three false spellings are accepted.
bool parse_strict_bool(std::string_view value) {
    if (parse_bool(value)) return true;
    if (value == "false" || value == "no" || value == "0") return false;
    throw std::invalid_argument("expected true, yes, 1, false, no or 0");
}

// A fractional setting with the interval it must lie in.
struct DecimalField {
    double* value;
    double min;
    double max;
    const char* range_error;
};

// The longest decimal number at the start of the value (as integers take the
// longest run of digits), finite and inside the field's interval.
double parse_decimal(std::string_view value, const DecimalField& field) {
    double result = 0;
    const std::from_chars_result read = std::from_chars(value.data(), value.data() + value.size(), result);
    if (read.ec == std::errc::invalid_argument) throw std::invalid_argument("no number to convert");
    if (read.ec == std::errc::result_out_of_range || !std::isfinite(result))
        throw std::out_of_range("number is not finite");
    if (result < field.min || result > field.max) throw std::out_of_range(field.range_error);
    return result;
}

// A file name may be written in matching single or double quotes.
std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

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
    if (section == "reconnect") return &config.reconnect.enabled;
    if (section == "keepalive") return &config.keepalive.enabled;
    return nullptr;
}

// The keys of the newer sections count only inside their own section, so
// their short names cannot collide with another group's keys.
uint32_t* section_field32(Config& config, std::string_view section, std::string_view key) {
    if (section == "reconnect") {
        if (key == "initial_delay_ms") return &config.reconnect.initial_delay_ms;
        if (key == "max_delay_ms") return &config.reconnect.max_delay_ms;
        if (key == "max_attempts") return &config.reconnect.max_attempts;
    } else if (section == "keepalive") {
        if (key == "ping_interval_ms") return &config.keepalive.ping_interval_ms;
        if (key == "pong_timeout_ms") return &config.keepalive.pong_timeout_ms;
    } else if (section == "connection_limits") {
        if (key == "max_pending_total") return &config.connection_limits.max_pending_total;
        if (key == "max_pending_per_ip") return &config.connection_limits.max_pending_per_ip;
    }
    return nullptr;
}

std::optional<DecimalField> section_decimal(Config& config, std::string_view section,
                                            std::string_view key) {
    if (section != "reconnect") return std::nullopt;
    if (key == "factor")
        return DecimalField{&config.reconnect.factor, 1.0, DBL_MAX, "factor must be at least 1"};
    if (key == "jitter")
        return DecimalField{&config.reconnect.jitter, 0.0, 1.0, "jitter must be between 0 and 1"};
    return std::nullopt;
}

std::string* section_text(Config& config, std::string_view section, std::string_view key) {
    if (section != "tls") return nullptr;
    if (key == "cert_file") return &config.tls.cert_file;
    if (key == "key_file") return &config.tls.key_file;
    if (key == "chain_file") return &config.tls.chain_file;
    if (key == "ca_file") return &config.tls.ca_file;
    return nullptr;
}

bool* section_switch(Config& config, std::string_view section, std::string_view key) {
    if (section != "tls") return nullptr;
    if (key == "verify_peer") return &config.tls.verify_peer;
    if (key == "verify_hostname") return &config.tls.verify_hostname;
    return nullptr;
}

uint32_t* field32(Config& config, std::string_view section, std::string_view key) {
    if (uint32_t* scoped = section_field32(config, section, key)) return scoped;
    if (key == "messages_per_second") return &config.rate_limit.messages_per_second;
    if (key == "burst_size") return &config.rate_limit.burst_size;
    if (key == "handshake_attempts_per_minute") return &config.rate_limit.handshake_attempts_per_minute;
    if (key == "connections_per_minute") return &config.rate_limit.connections_per_minute;
    if (key == "max_per_ip") return &config.connection_limits.max_per_ip;
    if (key == "max_total") return &config.connection_limits.max_total;
    if (key == "max_ws_frame_size") return &config.message_limits.max_ws_frame_size;
    if (key == "max_decrypted_payload") return &config.message_limits.max_decrypted_payload;
    if (key == "max_send_buffer") return &config.message_limits.max_send_buffer;
    if (key == "send_stall_ms") return &config.message_limits.send_stall_ms;
    if (key == "max_streams") return &config.message_limits.max_streams;
    if (key == "max_deferred_requests") return &config.message_limits.max_deferred_requests;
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

// Where a stored number came from, for the warning when it does not fit.
struct Source {
    std::string_view key;
    std::string_view text;
    uint64_t line;
};

// Stores the low bits of `value`, as the loader always has (files may rely on
// it), but says so when that changes the number: 4294967296 as a 32-bit limit
// would otherwise turn into 0, which means no limit at all.
template <typename Field>
void store_number(Field& field, uint64_t value, const Source& source, bool hex) {
    field = static_cast<Field>(value);
    if (field == value) return;
    std::ostringstream text;
    text << source.key << " at line " << source.line << " ('" << source.text << "') does not fit in "
         << 8 * sizeof(Field) << " bits; stored " << (hex ? "0x" : "") << (hex ? std::hex : std::dec)
         << std::uppercase << static_cast<uint64_t>(field);
    log_line(WARNING_PREFIX, text.str());
}

// The cluster section's keys count only inside it: names such as `servers`
// or `user` are too general to claim for the whole file. Returns false for
// a key that is not one of them.
bool apply_cluster_key(ClusterConfig& cluster, std::string_view key, std::string_view value,
                       const Source& source) {
    std::string* text = nullptr;
    if (key == "node_name") text = &cluster.node_name;
    else if (key == "subject_prefix") text = &cluster.subject_prefix;
    else if (key == "user") text = &cluster.user;
    else if (key == "password") text = &cluster.password;
    else if (key == "token") text = &cluster.token;
    else if (key == "tls_ca_file") text = &cluster.tls_ca_file;
    else if (key == "tls_cert_file") text = &cluster.tls_cert_file;
    else if (key == "tls_key_file") text = &cluster.tls_key_file;
    else if (key == "key_file") text = &cluster.key_file;
    if (text != nullptr) {
        text->assign(unquote(value));
        return true;
    }
    uint32_t* number = nullptr;
    if (key == "heartbeat_ms") number = &cluster.heartbeat_ms;
    else if (key == "node_timeout_ms") number = &cluster.node_timeout_ms;
    else if (key == "connect_timeout_ms") number = &cluster.connect_timeout_ms;
    else if (key == "reconnect_wait_ms") number = &cluster.reconnect_wait_ms;
    if (number != nullptr) {
        store_number(*number, parse_number(value), source, looks_hex(value));
        return true;
    }
    if (key == "servers") {
        // A list written as "a, b", "a b" or "[a, b]".
        auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '[' || c == ']'; };
        cluster.servers.clear();
        std::size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && separator(value[i])) ++i;
            std::size_t end = i;
            while (end < value.size() && !separator(value[end])) ++end;
            if (end > i) cluster.servers.emplace_back(value.substr(i, end - i));
            i = end;
        }
        return true;
    }
    return false;
}

// Sets the field `key` names from `value`. Conversion failures propagate as
// std::invalid_argument / std::out_of_range before anything is stored.
void apply_key(Config& config, std::string_view section, std::string_view key,
               std::string_view value, uint64_t line) {
    const Source source{key, value, line};
    if (key == "enabled") {
        if (bool* flag = section_flag(config, section)) *flag = parse_bool(value);
    } else if (section == "cluster" && apply_cluster_key(config.cluster, key, value, source)) {
        return;
    } else if (uint32_t* field = field32(config, section, key)) {
        store_number(*field, parse_number(value), source, looks_hex(value));
    } else if (uint16_t* field = field16(config, key)) {
        store_number(*field, parse_number(value), source, looks_hex(value));
    } else if (key == "supported_versions") {
        // Every run converts before the list replaces the previous one.
        const std::vector<VersionRun> runs = parse_versions(value);
        if (runs.empty()) return;
        config.supported_versions.assign(runs.size(), 0);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            store_number(config.supported_versions[i], runs[i].value, Source{key, runs[i].text, line}, true);
        }
    } else if (const std::optional<DecimalField> field = section_decimal(config, section, key)) {
        *field->value = parse_decimal(value, *field);
    } else if (std::string* field = section_text(config, section, key)) {
        field->assign(unquote(value));
    } else if (bool* field = section_switch(config, section, key)) {
        *field = parse_strict_bool(value);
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
            apply_key(config, section, key, value, line_number);
        } catch (const std::logic_error& e) {
            // std::invalid_argument or std::out_of_range from the conversion.
            log_line(WARNING_PREFIX, "invalid value at line " + std::to_string(line_number) + " ('" +
                                         std::string(value) + "'): " + e.what());
        }
    }
    return config;
}

}  // namespace Quorvane
