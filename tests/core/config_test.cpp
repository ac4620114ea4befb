/*
 * Tests Config's defaults and equality, and its line-by-line loader Config::from_yaml, by what
 * each load stores and what it writes to standard error. The YamlFile fixture writes each case's
 * text into a private temporary directory, loads it while capturing standard error, and leaves the
 * captured text in `warnings`. invalid_value_prefix, wrapped_prefix and expect_warnings build and
 * check the expected warning lines. Parameterised suites push tables of sections, booleans,
 * numbers, version lists, scoped keys and server lists through that fixture. The last groups feed
 * NUL bytes, random bytes, megabyte values and many lines, and check that the lines after them
 * still apply.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/config.hpp"

using namespace Quorvane;
namespace fs = std::filesystem;

namespace {

// Every warning line from the loader starts with this text. The expected strings below are all
// built from it, so a change to the prefix shows up in every assertion at once.
const std::string WARNING = "[Quorvane] Warning: ";

// Writes each case's file into a private temporary directory and loads it,
// capturing whatever the loader writes to standard error.
class YamlFile : public ::testing::Test {
protected:
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer. A
    // failed ASSERT stops the test before `dir` is set.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvane-config-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // Gives the owner full rights on the directory again so that remove_all can enter it and
        // empty it. Both calls take an error_code, so TearDown never throws.
        fs::permissions(dir, fs::perms::owner_all, ignored);
        fs::remove_all(dir, ignored);
    }

    // Binary mode writes "\r\n" and embedded NUL bytes exactly as given, which the line-ending and
    // NUL tests depend on. `out` is closed, and so flushed, when it goes out of scope, before the
    // caller loads the path.
    std::string write(const std::string& contents, const std::string& name = "config.yaml") {
        const fs::path path = dir / name;
        std::ofstream out(path, std::ios::binary);
        out << contents;
        return path.string();
    }

    Config load_path(const std::string& path) {
        ::testing::internal::CaptureStderr();
        Config config = Config::from_yaml(path);
        warnings = ::testing::internal::GetCapturedStderr();
        return config;
    }

    // Always writes config.yaml, so successive loads in one test overwrite the same file.
    Config load(const std::string& contents) { return load_path(write(contents)); }

    fs::path dir;
    std::string warnings;
};

std::string invalid_value_prefix(int line, const std::string& value) {
    // Only the start of an invalid-value line is fixed; the reason after it varies. Callers
    // therefore test it as a prefix, with rfind(prefix, 0) == 0.
    return WARNING + "invalid value at line " + std::to_string(line) + " ('" + value + "'): ";
}

// The start of the line for a number whose low bits were stored; the stored
// value follows it.
std::string wrapped_prefix(const std::string& key, int line, const std::string& value, int bits) {
    return WARNING + key + " at line " + std::to_string(line) + " ('" + value + "') does not fit in " +
           std::to_string(bits) + " bits; stored ";
}

// What a value's line writes: nothing, an invalid-value warning (the
// previous value stays), or a does-not-fit warning (the low bits are stored).
enum class Warns { No, Invalid, Wrapped };

// Checks `warnings` against what was expected: no line at all, exactly one
// line starting with `invalid`, or exactly the lines `wrapped`.
void expect_warnings(const std::string& warnings, Warns warns, const std::string& invalid, const std::string& wrapped) {
    // Invalid checks the prefix and also that the only newline is the last character. The
    // line-count check alone would also pass on empty text, because npos equals size() - 1 wrapped
    // around. Wrapped compares the whole text, so its string must list every line with its
    // newline.
    switch (warns) {
        case Warns::No:
            EXPECT_EQ(warnings, "");
            break;
        case Warns::Invalid:
            EXPECT_EQ(warnings.rfind(invalid, 0), 0u) << warnings;
            EXPECT_EQ(warnings.find('\n'), warnings.size() - 1) << "exactly one warning line";
            break;
        case Warns::Wrapped:
            EXPECT_EQ(warnings, wrapped);
            break;
    }
}

}  // namespace

// ---- Records and defaults --------------------------------------------------

TEST(ConfigDefaults, RecordsStartAtTheirDocumentedValues) {
    // Each figure pins one default. RESPONSE through STREAM_CANCEL sit at the top of the 16-bit
    // range, and 0xFFFE is not among them.
    const Config c;
    EXPECT_TRUE(c.rate_limit.enabled);
    EXPECT_EQ(c.rate_limit.messages_per_second, 100u);
    EXPECT_EQ(c.rate_limit.burst_size, 200u);
    EXPECT_EQ(c.rate_limit.handshake_attempts_per_minute, 10u);
    EXPECT_EQ(c.rate_limit.connections_per_minute, 30u);
    EXPECT_TRUE(c.connection_limits.enabled);
    EXPECT_EQ(c.connection_limits.max_per_ip, 10u);
    EXPECT_EQ(c.connection_limits.max_total, 1000u);
    EXPECT_EQ(c.connection_limits.max_pending_total, 512u);
    EXPECT_EQ(c.connection_limits.max_pending_per_ip, 64u);
    EXPECT_TRUE(c.message_limits.enabled);
    EXPECT_EQ(c.message_limits.max_ws_frame_size, 1048576u);
    EXPECT_EQ(c.message_limits.max_decrypted_payload, 65535u);
    EXPECT_EQ(c.message_limits.max_send_buffer, 4194304u);
    EXPECT_EQ(c.message_limits.send_stall_ms, 30000u);
    EXPECT_EQ(c.message_limits.max_streams, 1024u);
    EXPECT_EQ(c.message_limits.max_deferred_requests, 1024u);
    EXPECT_TRUE(c.timeouts.enabled);
    EXPECT_EQ(c.timeouts.handshake_ms, 10000u);
    EXPECT_EQ(c.timeouts.idle_ms, 300000u);
    EXPECT_EQ(c.timeouts.check_interval_ms, 5000u);
    EXPECT_EQ(c.timeouts.request_ms, 30000u);
    EXPECT_EQ(c.opcodes.RESPONSE, 0xFFFF);
    EXPECT_EQ(c.opcodes.STREAM_START, 0xFFFD);
    EXPECT_EQ(c.opcodes.STREAM_DATA, 0xFFFC);
    EXPECT_EQ(c.opcodes.STREAM_END, 0xFFFB);
    EXPECT_EQ(c.opcodes.STREAM_CANCEL, 0xFFFA);
    EXPECT_TRUE(c.supported_versions.empty());
}

TEST(ConfigDefaults, ConnectionSurvivalFeaturesAreOffByDefault) {
    // The reconnect and keepalive records start disabled but still carry their delays. The four
    // TLS file names start empty, and both verify switches start on.
    const Config c;
    EXPECT_FALSE(c.reconnect.enabled);
    EXPECT_EQ(c.reconnect.initial_delay_ms, 500u);
    EXPECT_EQ(c.reconnect.max_delay_ms, 30000u);
    EXPECT_EQ(c.reconnect.factor, 2.0);
    EXPECT_EQ(c.reconnect.max_attempts, 0u);
    EXPECT_EQ(c.reconnect.jitter, 0.5);
    EXPECT_FALSE(c.keepalive.enabled);
    EXPECT_EQ(c.keepalive.ping_interval_ms, 20000u);
    EXPECT_EQ(c.keepalive.pong_timeout_ms, 10000u);
    EXPECT_EQ(c.tls.cert_file, "");
    EXPECT_EQ(c.tls.key_file, "");
    EXPECT_EQ(c.tls.chain_file, "");
    EXPECT_EQ(c.tls.ca_file, "");
    EXPECT_TRUE(c.tls.verify_peer);
    EXPECT_TRUE(c.tls.verify_hostname);
}

TEST(ConfigDefaults, StaticDefaultsMatchDefaultConstruction) {
    // Each record's static defaults() must compare equal to a default-constructed one, through
    // that record's own operator==.
    EXPECT_EQ(RateLimitConfig::defaults(), RateLimitConfig());
    EXPECT_EQ(ConnectionLimitConfig::defaults(), ConnectionLimitConfig());
    EXPECT_EQ(MessageLimitConfig::defaults(), MessageLimitConfig());
    EXPECT_EQ(TimeoutConfig::defaults(), TimeoutConfig());
    EXPECT_EQ(ReservedOpcodes::defaults(), ReservedOpcodes());
    EXPECT_EQ(ReconnectConfig::defaults(), ReconnectConfig());
    EXPECT_EQ(KeepaliveConfig::defaults(), KeepaliveConfig());
    EXPECT_EQ(TlsConfig::defaults(), TlsConfig());
}

TEST(ConfigDefaults, WithDefaultsAddsEverySupportedVersionNewestFirst) {
    // Clearing the copied list and comparing it with Config() proves that with_defaults changes
    // nothing except supported_versions. It fills that list newest first.
    const Config c = Config::with_defaults();
    EXPECT_EQ(c.supported_versions, (std::vector<uint16_t>{0x0101, 0x0100}));
    Config same_records = c;
    same_records.supported_versions.clear();
    EXPECT_EQ(same_records, Config());
}

TEST(ConfigDefaults, EqualityNoticesEveryRecord) {
    const Config base;
    // One changed field per record is enough to show that the record takes part in Config's
    // operator==.
    std::vector<Config> changed(6, base);
    changed[0].rate_limit.burst_size = 1;
    changed[1].connection_limits.max_per_ip = 1;
    changed[2].message_limits.enabled = false;
    changed[3].timeouts.request_ms = 1;
    changed[4].opcodes.STREAM_CANCEL = 1;
    changed[5].supported_versions = {1};
    for (const Config& c : changed) EXPECT_NE(c, base);
}

TEST(ConfigDefaults, EqualityNoticesEveryFieldOfTheNewerRecords) {
    // Every field of the newer records is changed here, each to a value other than its default
    // (factor 3 against 2, jitter 0 against 0.5). A field left out of a comparison therefore fails
    // with its index.
    const std::vector<std::function<void(Config&)>> changes = {
        [](Config& c) { c.reconnect.enabled = true; },
        [](Config& c) { c.reconnect.initial_delay_ms = 1; },
        [](Config& c) { c.reconnect.max_delay_ms = 1; },
        [](Config& c) { c.reconnect.factor = 3; },
        [](Config& c) { c.reconnect.max_attempts = 1; },
        [](Config& c) { c.reconnect.jitter = 0; },
        [](Config& c) { c.keepalive.enabled = true; },
        [](Config& c) { c.keepalive.ping_interval_ms = 1; },
        [](Config& c) { c.keepalive.pong_timeout_ms = 1; },
        [](Config& c) { c.tls.cert_file = "a"; },
        [](Config& c) { c.tls.key_file = "a"; },
        [](Config& c) { c.tls.chain_file = "a"; },
        [](Config& c) { c.tls.ca_file = "a"; },
        [](Config& c) { c.tls.verify_peer = false; },
        [](Config& c) { c.tls.verify_hostname = false; },
    };
    const Config base;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy for each change means each index tests exactly one field.
        Config changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "change number " << i;
    }
}

// ---- Opening the file ------------------------------------------------------

TEST_F(YamlFile, MissingFileWarnsAndGivesTheDefaultConfig) {
    const std::string path = (dir / "absent.yaml").string();
    // A missing file yields Config(), not with_defaults(), so supported_versions stays empty. The
    // single warning names the path.
    EXPECT_EQ(load_path(path), Config());
    EXPECT_EQ(warnings, WARNING + "could not open config file '" + path + "'. Using defaults.\n");
}

TEST_F(YamlFile, DirectoryCannotBeLoaded) {
    // Passing the directory itself gets the same could-not-open warning and the default Config as
    // a missing file.
    EXPECT_EQ(load_path(dir.string()), Config());
    EXPECT_EQ(warnings,
              WARNING + "could not open config file '" + dir.string() + "'. Using defaults.\n");
}

TEST_F(YamlFile, UnreadableFileWarns) {
    const std::string path = write("max_total: 5\n");
    fs::permissions(path, fs::perms::none);
    // A process that can read any file still opens a file with no permissions. The probe decides
    // whether the case can be tested at all.
    if (std::ifstream(path).is_open()) GTEST_SKIP() << "running with rights that read any file";
    EXPECT_EQ(load_path(path), Config());
    EXPECT_EQ(warnings, WARNING + "could not open config file '" + path + "'. Using defaults.\n");
}

TEST_F(YamlFile, EmptyOrCommentOnlyFilesGiveTheDefaultConfigSilently) {
    // Blank lines, comment-only lines and a line of spaces ending in "\r\n" all load to the
    // defaults with no warning.
    for (const char* contents : {"", "\n\n", "# only a comment\n   \n\t# another\n", "  \r\n"}) {
        EXPECT_EQ(load(contents), Config()) << contents;
        EXPECT_EQ(warnings, "") << contents;
    }
}

// ---- Line structure ----------------------------------------------------------

TEST_F(YamlFile, WorkedExampleAppliesLineByLine) {
    // Trace: "yes" keeps rate limiting on, and 0x20 with a trailing comment stores 32. "enabled:
    // false" clears only connection_limits, and max_total becomes 500. Under opcodes, "enabled"
    // changes nothing and RESPONSE becomes 0xFFF0. The version list is stored as written.
    // "idle_ms: soon" is invalid, so idle_ms keeps 300000.
    const Config c = load(
        "rate_limiting:\n"
        "  enabled: yes\n"
        "  messages_per_second: 0x20   # thirty-two\n"
        "connection_limits:\n"
        "  enabled: false\n"
        "  max_total: 500\n"
        "opcodes:\n"
        "  enabled: true\n"
        "  RESPONSE: 0xFFF0\n"
        "supported_versions: [0x0101, 0x0100]\n"
        "idle_ms: soon\n");
    Config expected;
    expected.rate_limit.messages_per_second = 32;
    expected.connection_limits.enabled = false;
    expected.connection_limits.max_total = 500;
    expected.opcodes.RESPONSE = 0xFFF0;
    expected.supported_versions = {0x0101, 0x0100};
    EXPECT_EQ(c, expected);
    EXPECT_EQ(warnings.rfind(invalid_value_prefix(11, "soon"), 0), 0u) << warnings;
    EXPECT_EQ(warnings.back(), '\n');
    EXPECT_EQ(warnings.find('\n'), warnings.size() - 1) << "exactly one warning line";
}

TEST_F(YamlFile, PendingBoundsCountOnlyInsideConnectionLimits) {
    // The top-level max_pending_total and the max_pending_per_ip under timeouts are both ignored;
    // only the lines inside connection_limits apply.
    const Config c = load(
        "max_pending_total: 5\n"
        "connection_limits:\n"
        "  max_pending_total: 300\n"
        "  max_pending_per_ip: 0\n"
        "timeouts:\n"
        "  max_pending_per_ip: 7\n");
    Config expected;
    expected.connection_limits.max_pending_total = 300;
    expected.connection_limits.max_pending_per_ip = 0;
    EXPECT_EQ(c, expected);
    // Without this check, a Config equality that skipped max_pending_per_ip would let `expected`
    // (0) match even if the loader ignored that line.
    Config changed;
    changed.connection_limits.max_pending_per_ip = 1;
    EXPECT_NE(changed, Config());
}

TEST_F(YamlFile, WarningCountsCommentAndBlankLines) {
    // The bad value sits on the fifth physical line, after comments and a blank line, and the
    // warning must say 5.
    load("# one\n# two\n\n# four\nidle_ms: soon\n");
    EXPECT_EQ(warnings.rfind(invalid_value_prefix(5, "soon"), 0), 0u) << warnings;
}

TEST_F(YamlFile, EveryBadValueWarnsOnceAndLoadingContinues) {
    const Config c = load("idle_ms: x\nmax_total: 7\nrequest_ms: -\nburst_size: 3\n");
    EXPECT_EQ(c.connection_limits.max_total, 7u);
    EXPECT_EQ(c.rate_limit.burst_size, 3u);
    EXPECT_EQ(c.timeouts.idle_ms, 300000u);
    EXPECT_EQ(c.timeouts.request_ms, 30000u);
    EXPECT_NE(warnings.find(invalid_value_prefix(1, "x")), std::string::npos) << warnings;
    EXPECT_NE(warnings.find(invalid_value_prefix(3, "-")), std::string::npos) << warnings;
}

TEST_F(YamlFile, OutOfRangeAndInvalidValuesCarryDifferentDescriptions) {
    // The first value overflows even 64 bits. Its reason must differ from the reason given for a
    // word that is not a number.
    load("max_total: 99999999999999999999\nmax_total: zero\n");
    const std::string out_of_range = invalid_value_prefix(1, "99999999999999999999");
    const std::string invalid = invalid_value_prefix(2, "zero");
    ASSERT_EQ(warnings.rfind(out_of_range, 0), 0u) << warnings;
    const std::size_t second = warnings.find(invalid);
    ASSERT_NE(second, std::string::npos) << warnings;
    // Each reason runs from the end of its prefix to the next warning or the end, trailing newline
    // included. Size above 1 therefore means there is reason text beyond the newline.
    const std::string first_reason = warnings.substr(out_of_range.size(), second - out_of_range.size());
    const std::string second_reason = warnings.substr(second + invalid.size());
    EXPECT_GT(first_reason.size(), 1u);
    EXPECT_GT(second_reason.size(), 1u);
    EXPECT_NE(first_reason, second_reason);
}

TEST_F(YamlFile, CarriageReturnLineEndsParseLikeLineFeeds) {
    const std::string unix_text =
        "timeouts:\n  enabled: no\n  idle_ms: 1234\nsupported_versions: 101\nidle_ms: bad\n";
    std::string dos_text;
    // Turns each "\n" into "\r\n". Equal configs and identical warnings show that the carriage
    // return is dropped before the value is echoed, so the warning reads 'bad' either way.
    for (char ch : unix_text) dos_text += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    const Config from_unix = load(unix_text);
    const std::string unix_warnings = warnings;
    EXPECT_EQ(load(dos_text), from_unix);
    EXPECT_EQ(warnings, unix_warnings);
    EXPECT_FALSE(from_unix.timeouts.enabled);
    EXPECT_EQ(from_unix.timeouts.idle_ms, 1234u);
}

TEST_F(YamlFile, OnlyTheFirstColonSplitsTheLine) {
    // "12:34" keeps only its leading 12, since a number ends at its first non-digit (as "10ms"
    // shows below). "a:b" is echoed whole in the warning.
    Config c = load("max_total: 12:34\nidle_ms: a:b\n");
    EXPECT_EQ(c.connection_limits.max_total, 12u);
    EXPECT_EQ(warnings.rfind(invalid_value_prefix(2, "a:b"), 0), 0u) << warnings;
}

TEST_F(YamlFile, LaterLinesOverrideEarlierOnes) {
    EXPECT_EQ(load("burst_size: 5\nburst_size: 6\n").rate_limit.burst_size, 6u);
}

TEST_F(YamlFile, LastLineNeedsNoLineFeed) {
    // The final line applies with no trailing newline.
    EXPECT_EQ(load("max_total: 5\nmax_per_ip: 3").connection_limits.max_per_ip, 3u);
    // A file cut off in the middle of a key loads what came before it.
    const Config truncated = load("max_total: 5\nmax_per");
    EXPECT_EQ(truncated.connection_limits.max_total, 5u);
    EXPECT_EQ(truncated.connection_limits.max_per_ip, 10u);
    EXPECT_EQ(warnings, "");
}

TEST_F(YamlFile, UnrecognisedLinesPassSilently) {
    // Keys match case-sensitively, so "Max_Total" and "response" do nothing. An unknown section
    // and the lines under it add nothing and warn about nothing.
    const Config c = load(
        "just some words\n"
        "- 0x0101\n"
        "unknown_key: 17\n"
        "Max_Total: 5\n"
        "response: 1\n"
        "unknown_section:\n"
        "  nested_unknown: banana\n");
    EXPECT_EQ(c, Config());
    EXPECT_EQ(warnings, "");
}

// ---- Sections and the enabled flags -------------------------------------------

struct SectionCase {
    // The name becomes the suffix of the generated test name, through the naming lambda below.
    const char* name;
    const char* contents;
    // The enabled flags the four sections should hold after loading.
    bool rate, connections, messages, timeouts;
};

class SectionFlags : public YamlFile, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SectionFlags, EnabledGoesToTheCurrentSectionOnly) {
    // All four flags are checked each time. An enabled line that reaches a wrong section therefore
    // fails as surely as one that misses the right section.
    const SectionCase& c = GetParam();
    const Config loaded = load(c.contents);
    EXPECT_EQ(loaded.rate_limit.enabled, c.rate);
    EXPECT_EQ(loaded.connection_limits.enabled, c.connections);
    EXPECT_EQ(loaded.message_limits.enabled, c.messages);
    EXPECT_EQ(loaded.timeouts.enabled, c.timeouts);
    EXPECT_EQ(warnings, "");
}

// A section is named by its exact key: "rate_limit" and "Timeouts" start no known section. An
// enabled line before any section, or under opcodes or an unknown section, changes nothing.
// "nested:" ends timeouts, so the enabled line beneath it is lost.
INSTANTIATE_TEST_SUITE_P(
    Config, SectionFlags,
    ::testing::Values(
        SectionCase{"BeforeAnySection", "enabled: false\n", true, true, true, true},
        SectionCase{"UnknownSection", "limits:\n  enabled: false\n", true, true, true, true},
        SectionCase{"OpcodesSection", "opcodes:\n  enabled: false\n", true, true, true, true},
        SectionCase{"RateLimiting", "rate_limiting:\n  enabled: false\n", false, true, true, true},
        SectionCase{"FieldNameIsNotASection", "rate_limit:\n  enabled: false\n", true, true,
                    true, true},
        SectionCase{"ConnectionLimits", "connection_limits:\n enabled: no\n", true, false, true,
                    true},
        SectionCase{"MessageLimits", "message_limits:\nenabled: 0\n", true, true, false, true},
        SectionCase{"Timeouts", "timeouts:\n\tenabled: off\n", true, true, true, false},
        // Indentation means nothing: a section lasts until the next line
        // without a value, whatever its name.
        SectionCase{"ValuedLinesKeepTheSection", "timeouts:\nmax_total: 3\nenabled: no\n", true,
                    true, true, false},
        SectionCase{"AnyEmptyValueStartsASection",
                    "timeouts:\n  nested:\n    enabled: no\n", true, true, true, true},
        SectionCase{"SectionNameIsCaseSensitive", "Timeouts:\n  enabled: no\n", true, true,
                    true, true},
        SectionCase{"EachSectionGetsItsOwnLine",
                    "rate_limiting:\n enabled: no\nmessage_limits:\n enabled: no\n", false, true,
                    false, true}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

TEST_F(YamlFile, NumericKeysApplyWhateverTheSection) {
    // Numeric keys are not tied to a section: messages_per_second and STREAM_END under timeouts
    // still reach their fields.
    const Config c = load("timeouts:\n  messages_per_second: 7\n  STREAM_END: 9\n");
    EXPECT_EQ(c.rate_limit.messages_per_second, 7u);
    EXPECT_EQ(c.opcodes.STREAM_END, 9);
}

struct BoolCase {
    const char* value;
    bool expected;
};

class BooleanValues : public YamlFile, public ::testing::WithParamInterface<BoolCase> {};

TEST_P(BooleanValues, OnlyThreeSpellingsMeanTrue) {
    // Start from false so that both outcomes are visible.
    const Config c = load(std::string("timeouts:\n enabled: no\n enabled: ") + GetParam().value + "\n");
    // Only the exact strings true, yes and 1 give true. Any other value, including True, on and 2,
    // gives false with no warning. The tls verify switches differ: they warn and keep the previous
    // value.
    EXPECT_EQ(c.timeouts.enabled, GetParam().expected);
    EXPECT_EQ(warnings, "");
}

INSTANTIATE_TEST_SUITE_P(Config, BooleanValues,
                         ::testing::Values(BoolCase{"true", true}, BoolCase{"yes", true},
                                           BoolCase{"1", true}, BoolCase{"false", false},
                                           BoolCase{"no", false}, BoolCase{"0", false},
                                           BoolCase{"True", false}, BoolCase{"YES", false},
                                           BoolCase{"on", false}, BoolCase{"yes please", false},
                                           BoolCase{"2", false}));

// ---- Numeric values ---------------------------------------------------------

struct NumberCase {
    const char* value;
    Warns warns;
    uint32_t expected;       // max_total afterwards (default 1000)
    const char* stored = "";  // how the warning of a wrapped value writes it
};

class NumericValues : public YamlFile, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumericValues, ConvertLikeAnUnsignedParse) {
    // Each case loads a single max_total line. The expected wrapped line uses a 32-bit width and
    // the case's stored text.
    const NumberCase& c = GetParam();
    const Config loaded = load(std::string("max_total: ") + c.value + "\n");
    EXPECT_EQ(loaded.connection_limits.max_total, c.expected);
    expect_warnings(warnings, c.warns, invalid_value_prefix(1, c.value),
                    wrapped_prefix("max_total", 1, c.value, 32) + c.stored + "\n");
}

// Outcomes pinned here: "5#00" gives 5. Quoted values are invalid. "0x", "0xg", "0x-5" and "-0x10"
// give 0 silently. "08" gives 8. "1e3" gives 1. "-1" wraps to 4294967295 with a warning.
// 4294967296 stores 0. Hexadecimal input is echoed back in hexadecimal. Values past 64 bits are
// invalid. A leading vertical tab is skipped.
INSTANTIATE_TEST_SUITE_P(
    Config, NumericValues,
    ::testing::Values(
        NumberCase{"500", Warns::No, 500}, NumberCase{"500 # five hundred", Warns::No, 500},
        NumberCase{"5#00", Warns::No, 5}, NumberCase{"'500'", Warns::Invalid, 1000},
        NumberCase{"\"500\"", Warns::Invalid, 1000}, NumberCase{"10ms", Warns::No, 10},
        NumberCase{"0x20", Warns::No, 32}, NumberCase{"0X1f", Warns::No, 31},
        NumberCase{"0x20, and more", Warns::No, 32}, NumberCase{"0x", Warns::No, 0},
        NumberCase{"0xg", Warns::No, 0}, NumberCase{"0x-5", Warns::No, 0},
        NumberCase{"08", Warns::No, 8}, NumberCase{"007", Warns::No, 7}, NumberCase{"1e3", Warns::No, 1},
        NumberCase{"+7", Warns::No, 7}, NumberCase{"-1", Warns::Wrapped, 0xFFFFFFFFu, "4294967295"},
        NumberCase{"-0x10", Warns::No, 0}, NumberCase{"4294967295", Warns::No, 0xFFFFFFFFu},
        NumberCase{"4294967296", Warns::Wrapped, 0, "0"}, NumberCase{"4294967297", Warns::Wrapped, 1, "1"},
        NumberCase{"18446744073709551615", Warns::Wrapped, 0xFFFFFFFFu, "4294967295"},
        NumberCase{"0xFFFFFFFFFFFFFFFF", Warns::Wrapped, 0xFFFFFFFFu, "0xFFFFFFFF"},
        NumberCase{"18446744073709551616", Warns::Invalid, 1000},
        NumberCase{"0x10000000000000000", Warns::Invalid, 1000}, NumberCase{"soon", Warns::Invalid, 1000},
        NumberCase{"+", Warns::Invalid, 1000}, NumberCase{"- 5", Warns::Invalid, 1000},
        NumberCase{"x10", Warns::Invalid, 1000}, NumberCase{"\v12", Warns::No, 12}));

// A number too large for its field keeps its low bits (files may rely on
// that) and names the key and the value stored, in the base it was written in.
TEST_F(YamlFile, NumbersThatDoNotFitTheirFieldWarnAndKeepTheLowBits) {
    // read widens each field to 32 bits, so the 16-bit opcode fields and the 32-bit limits share
    // one table. A null stored means the value fits and nothing is written.
    struct Case {
        const char* key;
        const char* value;
        int bits;
        const char* stored;  // nullptr: fits, no warning
        uint32_t expected;
        uint32_t (*read)(const Config&);
    };
    // Worked values: "0x100000005" keeps its low 32 bits, 5, written back as "0x5". "0xABCD1FFFA"
    // keeps 0xFFFA in a 16-bit field. "-2" stores 4294967294. 65536 in a 16-bit field stores 0.
    const Case cases[] = {
        {"max_decrypted_payload", "4294967296", 32, "0", 0,
         [](const Config& c) { return c.message_limits.max_decrypted_payload; }},
        {"max_ws_frame_size", "4294967297", 32, "1", 1,
         [](const Config& c) { return c.message_limits.max_ws_frame_size; }},
        {"max_deferred_requests", "16", 32, nullptr, 16,
         [](const Config& c) { return c.message_limits.max_deferred_requests; }},
        {"max_total", "4294967295", 32, nullptr, 0xFFFFFFFFu,
         [](const Config& c) { return c.connection_limits.max_total; }},
        {"idle_ms", "18446744073709551615", 32, "4294967295", 0xFFFFFFFFu,
         [](const Config& c) { return c.timeouts.idle_ms; }},
        {"request_ms", "-2", 32, "4294967294", 0xFFFFFFFEu, [](const Config& c) { return c.timeouts.request_ms; }},
        {"messages_per_second", "0x100000005", 32, "0x5", 5,
         [](const Config& c) { return c.rate_limit.messages_per_second; }},
        {"RESPONSE", "65535", 16, nullptr, 0xFFFF, [](const Config& c) { return uint32_t{c.opcodes.RESPONSE}; }},
        {"STREAM_START", "65536", 16, "0", 0, [](const Config& c) { return uint32_t{c.opcodes.STREAM_START}; }},
        {"STREAM_DATA", "65537", 16, "1", 1, [](const Config& c) { return uint32_t{c.opcodes.STREAM_DATA}; }},
        {"STREAM_END", "4294967296", 16, "0", 0, [](const Config& c) { return uint32_t{c.opcodes.STREAM_END}; }},
        {"STREAM_CANCEL", "0xABCD1FFFA", 16, "0xFFFA", 0xFFFA,
         [](const Config& c) { return uint32_t{c.opcodes.STREAM_CANCEL}; }},
    };
    for (const Case& c : cases) {
        const Config loaded = load(std::string("# limits\n") + c.key + ": " + c.value + "\n");
        EXPECT_EQ(c.read(loaded), c.expected) << c.key << ": " << c.value;
        if (c.stored == nullptr) {
            EXPECT_EQ(warnings, "") << c.key << ": " << c.value;
        } else {
            EXPECT_EQ(warnings, wrapped_prefix(c.key, 2, c.value, c.bits) + c.stored + "\n");
        }
    }
}

TEST_F(YamlFile, SixteenBitFieldsKeepTheLowBits) {
    // 0x1FFF0 keeps 0xFFF0, 65537 keeps 1, and -1 becomes 0xFFFF in the 16-bit opcode fields.
    // Warnings are not checked here.
    const Config c = load("RESPONSE: 0x1FFF0\nSTREAM_START: 65537\nSTREAM_DATA: -1\n");
    EXPECT_EQ(c.opcodes.RESPONSE, 0xFFF0);
    EXPECT_EQ(c.opcodes.STREAM_START, 1);
    EXPECT_EQ(c.opcodes.STREAM_DATA, 0xFFFF);
}

TEST_F(YamlFile, EveryNumericKeyReachesItsField) {
    // Each key's value is its 1-based position in this list, so a key sent to the wrong field
    // fails with its own number.
    const Config c = load(
        "messages_per_second: 1\nburst_size: 2\nhandshake_attempts_per_minute: 3\n"
        "connections_per_minute: 4\nmax_per_ip: 5\nmax_total: 6\nmax_ws_frame_size: 7\n"
        "max_decrypted_payload: 8\nhandshake_ms: 9\nidle_ms: 10\ncheck_interval_ms: 11\n"
        "request_ms: 12\nRESPONSE: 13\nSTREAM_START: 14\nSTREAM_DATA: 15\nSTREAM_END: 16\n"
        "STREAM_CANCEL: 17\nmax_send_buffer: 18\nsend_stall_ms: 19\nmax_streams: 20\n");
    const std::vector<uint32_t> got = {
        c.rate_limit.messages_per_second, c.rate_limit.burst_size,
        c.rate_limit.handshake_attempts_per_minute, c.rate_limit.connections_per_minute,
        c.connection_limits.max_per_ip, c.connection_limits.max_total,
        c.message_limits.max_ws_frame_size, c.message_limits.max_decrypted_payload,
        c.timeouts.handshake_ms, c.timeouts.idle_ms, c.timeouts.check_interval_ms,
        c.timeouts.request_ms, c.opcodes.RESPONSE, c.opcodes.STREAM_START, c.opcodes.STREAM_DATA,
        c.opcodes.STREAM_END, c.opcodes.STREAM_CANCEL, c.message_limits.max_send_buffer,
        c.message_limits.send_stall_ms, c.message_limits.max_streams};
    for (uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1) << "key number " << i + 1;
}

// ---- supported_versions -------------------------------------------------------

struct VersionCase {
    const char* value;
    Warns warns;
    // The first line, "200", is read as hexadecimal, giving [0x0200]. Cases that store nothing
    // therefore show that list unchanged, not emptied.
    std::vector<uint16_t> expected;  // after a first line that set [0x0200]
    std::string wrapped = "";        // the lines a run too large for 16 bits writes
};

class VersionLists : public YamlFile, public ::testing::WithParamInterface<VersionCase> {};

// "200" read as 0x0200 shows that each run is hexadecimal even without 0x.
TEST_P(VersionLists, EveryRunReadsAsHexadecimal) {
    const VersionCase& c = GetParam();
    const Config loaded =
        load(std::string("supported_versions: 200\nsupported_versions: ") + c.value + "\n");
    EXPECT_EQ(loaded.supported_versions, c.expected);
    expect_warnings(warnings, c.warns, invalid_value_prefix(2, c.value), c.wrapped);
}

// "101 100" needs neither brackets nor 0x. "[1ffff]" wraps to 0xFFFF and says so in hexadecimal. A
// trailing word such as "zz" is dropped silently, but "x" makes the whole line invalid and leaves
// [0x0200]. Empty brackets, with or without separators, leave the previous list.
INSTANTIATE_TEST_SUITE_P(
    Config, VersionLists,
    ::testing::Values(
        VersionCase{"[0x0101, 0x0100]", Warns::No, {0x0101, 0x0100}},
        VersionCase{"101 100", Warns::No, {0x0101, 0x0100}},
        VersionCase{"[0X0100,0x0102]", Warns::No, {0x0100, 0x0102}},
        VersionCase{"[ffff]", Warns::No, {0xFFFF}},
        VersionCase{"[1ffff]", Warns::Wrapped, {0xFFFF},
                    wrapped_prefix("supported_versions", 2, "1ffff", 16) + "0xFFFF\n"},
        VersionCase{"[0x10101, 100, 0xABC0100]", Warns::Wrapped, {0x0101, 0x0100, 0x0100},
                    wrapped_prefix("supported_versions", 2, "0x10101", 16) + "0x101\n" +
                        wrapped_prefix("supported_versions", 2, "0xABC0100", 16) + "0x100\n"},
        VersionCase{"[0x0101, zz]", Warns::No, {0x0101}},
        VersionCase{"[]", Warns::No, {0x0200}},
        VersionCase{"[ , ]", Warns::No, {0x0200}},
        VersionCase{"[0x0101, x]", Warns::Invalid, {0x0200}},
        // Nothing is stored when a run cannot be read, so nothing wraps either.
        VersionCase{"[1ffff, 11112222333344445]", Warns::Invalid, {0x0200}}));

TEST_F(YamlFile, MissingVersionLineLeavesTheListEmpty) {
    // With no versions line the list stays empty, unlike Config::with_defaults.
    EXPECT_TRUE(load("max_total: 5\n").supported_versions.empty());
}

// ---- Reconnect, keepalive and tls sections -------------------------------------

struct ScopedCase {
    const char* name;
    const char* contents;
    // Starting from a default Config, each case states only what it changes.
    std::function<void(Config&)> expected_change;  // applied to a default Config
    const char* warning;                           // expected warning text, or "" for none
};

class ScopedSections : public YamlFile, public ::testing::WithParamInterface<ScopedCase> {};

TEST_P(ScopedSections, KeysApplyInsideTheirOwnSectionOnly) {
    const ScopedCase& c = GetParam();
    Config expected;
    c.expected_change(expected);
    // A warning case checks for a substring, not a prefix, and also requires exactly one warning
    // line.
    EXPECT_EQ(load(c.contents), expected);
    if (*c.warning == '\0') {
        EXPECT_EQ(warnings, "");
    } else {
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
        EXPECT_EQ(warnings.find('\n'), warnings.size() - 1) << "exactly one warning line";
    }
}

// Reconnect, keepalive and tls keys apply only under their own section header. The older numeric
// keys apply anywhere. enabled works under reconnect and keepalive but not under tls. factor must
// be at least 1, jitter must lie in 0..1, and nan, inf and 1e400 are rejected as not finite.
INSTANTIATE_TEST_SUITE_P(
    Config, ScopedSections,
    ::testing::Values(
        ScopedCase{"ReconnectSection",
                   "reconnect:\n  enabled: yes\n  initial_delay_ms: 250\n  max_delay_ms: 0x2710\n"
                   "  factor: 1.5\n  max_attempts: 8\n  jitter: 0.25\n",
                   [](Config& c) {
                       // Positional initialisation follows ReconnectConfig's declaration order:
                       // enabled, then 250, then 10000 (from 0x2710), then factor 1.5, 8 attempts
                       // and jitter 0.25.
                       c.reconnect = {true, 250, 10000, 1.5, 8, 0.25};
                   },
                   ""},
        ScopedCase{"KeepaliveSection",
                   "keepalive:\n  enabled: true\n  ping_interval_ms: 1000\n  pong_timeout_ms: 0\n",
                   [](Config& c) { c.keepalive = {true, 1000, 0}; }, ""},
        ScopedCase{"TlsSection",
                   "tls:\n  cert_file: /etc/q/server.pem\n  key_file: \"/etc/q/my key.pem\"\n"
                   "  chain_file: 'chain.pem'\n  ca_file: ca.pem\n  verify_peer: no\n"
                   "  verify_hostname: 0\n",
                   [](Config& c) {
                       // Matching double or single quotes are removed and the space inside them
                       // stays. "no" and "0" both turn the verify switches off.
                       c.tls = {"/etc/q/server.pem", "/etc/q/my key.pem", "chain.pem", "ca.pem", false,
                                false};
                   },
                   ""},
        ScopedCase{"EmptyQuotesClearAFile", "tls:\n  ca_file: ca.pem\n  ca_file: \"\"\n",
                   [](Config&) {}, ""},
        ScopedCase{"UnmatchedQuotesStayInTheName", "tls:\n  ca_file: \"ca.pem'\n",
                   [](Config& c) { c.tls.ca_file = "\"ca.pem'"; }, ""},
        ScopedCase{"OutsideAnySection",
                   "initial_delay_ms: 1\nfactor: 3\nping_interval_ms: 1\ncert_file: x\nverify_peer: no\n",
                   [](Config&) {}, ""},
        ScopedCase{"InAnotherSection",
                   "timeouts:\n  max_attempts: 3\n  pong_timeout_ms: 1\nreconnect:\n  ca_file: x\n"
                   "keepalive:\n  jitter: 0\ntls:\n  max_delay_ms: 1\n",
                   [](Config&) {}, ""},
        ScopedCase{"OlderKeysStillCountAnywhere", "reconnect:\n  idle_ms: 5\ntls:\n  max_total: 6\n",
                   [](Config& c) {
                       // idle_ms and max_total still apply when written under reconnect and tls.
                       c.timeouts.idle_ms = 5;
                       c.connection_limits.max_total = 6;
                   },
                   ""},
        ScopedCase{"EnabledFollowsTheSection", "keepalive:\n  enabled: yes\nreconnect:\n  enabled: 1\n",
                   [](Config& c) { c.keepalive.enabled = c.reconnect.enabled = true; }, ""},
        ScopedCase{"TlsHasNoEnabledSwitch", "tls:\n  enabled: no\n", [](Config&) {}, ""},
        ScopedCase{"DecimalTakesTheLeadingNumber", "reconnect:\n  factor: 1.75x\n  jitter: 1\n",
                   [](Config& c) {
                       // "1.75x" takes its leading 1.75. A jitter of exactly 1 is accepted, so the
                       // upper bound is inclusive.
                       c.reconnect.factor = 1.75;
                       c.reconnect.jitter = 1;
                   },
                   ""},
        ScopedCase{"FactorBelowOne", "reconnect:\n  factor: 0.5\n", [](Config&) {},
                   "invalid value at line 2 ('0.5'): factor must be at least 1\n"},
        ScopedCase{"JitterAboveOne", "reconnect:\n  jitter: 1.5\n", [](Config&) {},
                   "invalid value at line 2 ('1.5'): jitter must be between 0 and 1\n"},
        ScopedCase{"NegativeJitter", "reconnect:\n  jitter: -0.1\n", [](Config&) {},
                   "invalid value at line 2 ('-0.1'): jitter must be between 0 and 1\n"},
        ScopedCase{"NotANumber", "reconnect:\n  factor: nan\n", [](Config&) {},
                   "invalid value at line 2 ('nan'): number is not finite\n"},
        ScopedCase{"Infinite", "reconnect:\n  factor: inf\n", [](Config&) {},
                   "invalid value at line 2 ('inf'): number is not finite\n"},
        ScopedCase{"TooLarge", "reconnect:\n  factor: 1e400\n", [](Config&) {},
                   "invalid value at line 2 ('1e400'): number is not finite\n"},
        ScopedCase{"NoDigits", "reconnect:\n  jitter: half\n", [](Config&) {},
                   "invalid value at line 2 ('half'): no number to convert\n"},
        ScopedCase{"IntegerKeysConvertLikeTheOthers", "keepalive:\n  ping_interval_ms: soon\n",
                   [](Config&) {}, "invalid value at line 2 ('soon'): "},
        // A misspelt switch must not turn certificate checks off.
        ScopedCase{"VerifySwitchRefusesOtherSpellings",
                   "tls:\n  verify_peer: off\n", [](Config&) {},
                   "invalid value at line 2 ('off'): expected true, yes, 1, false, no or 0\n"},
        ScopedCase{"VerifySwitchTrueSpellings",
                   "tls:\n  verify_peer: no\n  verify_peer: yes\n  verify_hostname: false\n"
                   "  verify_hostname: true\n",
                   [](Config&) {}, ""}),
    [](const ::testing::TestParamInfo<ScopedCase>& info) { return std::string(info.param.name); });

TEST_F(YamlFile, VerifySwitchWarnsForEachBadLine) {
    // Each bad verify line warns on its own line, and both switches stay true. "False" is refused,
    // since the spellings are case-sensitive.
    const Config c = load("tls:\n  verify_peer: off\n  verify_hostname: False\n");
    EXPECT_TRUE(c.tls.verify_peer);
    EXPECT_TRUE(c.tls.verify_hostname);
    EXPECT_NE(warnings.find(invalid_value_prefix(2, "off")), std::string::npos) << warnings;
    EXPECT_NE(warnings.find(invalid_value_prefix(3, "False")), std::string::npos) << warnings;
}

// ---- Hostile input ------------------------------------------------------------

TEST_F(YamlFile, EmbeddedNulBytesEndTheNumber) {
    // The array's size minus one drops only the literal's terminator and keeps the embedded NULs.
    // Building the string with an explicit length is what carries them into the file.
    static const char contents[] = "max_total: 7\0 9\nmax_per_ip: \0 4\n";
    const Config c = load(std::string(contents, sizeof contents - 1));
    EXPECT_EQ(c.connection_limits.max_total, 7u);
    EXPECT_EQ(c.connection_limits.max_per_ip, 10u);
    EXPECT_NE(warnings.find("invalid value at line 2"), std::string::npos) << warnings;
}

TEST_F(YamlFile, RandomBinaryInputNeverCrashes) {
    // A fixed seed makes the random bytes the same in every run, so a failure can be reproduced.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20; ++round) {
        std::string contents(4096, '\0');
        for (char& ch : contents) ch = static_cast<char>(byte(random));
        // Sprinkle in key prefixes so values actually reach the converters.
        contents += "\nmax_total:" + contents.substr(0, 64) + "\nsupported_versions:" +
                    contents.substr(64, 64) + "\ntimeouts:\nenabled:" + contents.substr(128, 8) +
                    "\nmax_per_ip: 77\n";
        // Garbage never stops loading early: the last line still applies.
        EXPECT_EQ(load(contents).connection_limits.max_per_ip, 77u);
    }
}

TEST_F(YamlFile, OversizedValuesAreRejectedOrTruncatedSafely) {
    // A million nines cannot be stored, so max_total keeps 1000 and the next line still applies.
    // The warning echoes the whole value, as the full-length prefix shows.
    const std::string digits(1 << 20, '9');
    Config c = load("max_total: " + digits + "\nmax_per_ip: 3\n");
    EXPECT_EQ(c.connection_limits.max_total, 1000u);
    EXPECT_EQ(c.connection_limits.max_per_ip, 3u);
    EXPECT_EQ(warnings.rfind(invalid_value_prefix(1, digits), 0), 0u);

    // A long run of leading zeros still fits.
    c = load("max_total: " + std::string(1 << 20, '0') + "42\n");
    EXPECT_EQ(c.connection_limits.max_total, 42u);
    EXPECT_EQ(warnings, "");

    // Many short runs make a long list without complaint.
    std::string versions = "supported_versions:";
    // One hundred thousand "101" runs give that many 0x0101 entries.
    for (int i = 0; i < 100000; ++i) versions += " 101";
    c = load(versions + "\n");
    EXPECT_EQ(c.supported_versions, std::vector<uint16_t>(100000, 0x0101));
}

TEST_F(YamlFile, ManyLinesAreCountedPrecisely) {
    std::string contents;
    for (int i = 0; i < 200000; ++i) contents += "# filler line\n";
    contents += "idle_ms: later\n";
    load(contents);
    EXPECT_EQ(warnings.rfind(invalid_value_prefix(200001, "later"), 0), 0u) << warnings.substr(0, 200);
}

// ---- The cluster section ---------------------------------------------------

TEST(ClusterConfigDefaults, OffUntilServersAreGiven) {
    const ClusterConfig c;
    // enabled() is false while servers is empty. Adding one server turns it on and makes the
    // Config unequal to the default, so the cluster record takes part in Config equality.
    EXPECT_FALSE(c.enabled());
    EXPECT_TRUE(c.servers.empty());
    EXPECT_EQ(c.subject_prefix, "quorvane");
    EXPECT_TRUE(c.node_name.empty() && c.user.empty() && c.password.empty() && c.token.empty());
    EXPECT_TRUE(c.tls_ca_file.empty() && c.tls_cert_file.empty() && c.tls_key_file.empty());
    EXPECT_TRUE(c.key_file.empty());
    EXPECT_EQ(c.heartbeat_ms, 1000u);
    EXPECT_EQ(c.node_timeout_ms, 5000u);
    EXPECT_EQ(c.connect_timeout_ms, 5000u);
    EXPECT_EQ(c.reconnect_wait_ms, 500u);
    EXPECT_EQ(ClusterConfig::defaults(), c);
    EXPECT_EQ(Config().cluster, c);
    EXPECT_EQ(Config::with_defaults().cluster, c);

    Config with_cluster;
    with_cluster.cluster.servers = {"nats://127.0.0.1:4222"};
    EXPECT_TRUE(with_cluster.cluster.enabled());
    EXPECT_NE(with_cluster, Config());
}

TEST_F(YamlFile, ClusterSectionFillsEveryClusterKey) {
    // The password keeps its later colons, since only the first colon splits a line.
    // node_timeout_ms 0x7d0 stores 2000.
    const Config c = load(
        "cluster:\n"
        "  servers: nats://10.0.0.1:4222, tls://10.0.0.2:4443\n"
        "  node_name: eu-west-1a\n"
        "  subject_prefix: chat.prod\n"
        "  user: node\n"
        "  password: s3cret:with:colons\n"
        "  token: t0ken\n"
        "  tls_ca_file: /etc/q/ca.pem\n"
        "  tls_cert_file: /etc/q/node.pem\n"
        "  tls_key_file: /etc/q/node.key\n"
        "  key_file: /etc/q/cluster.key\n"
        "  heartbeat_ms: 250\n"
        "  node_timeout_ms: 0x7d0\n"
        "  connect_timeout_ms: 900\n"
        "  reconnect_wait_ms: 50\n");
    EXPECT_EQ(c.cluster.servers, (std::vector<std::string>{"nats://10.0.0.1:4222", "tls://10.0.0.2:4443"}));
    EXPECT_EQ(c.cluster.node_name, "eu-west-1a");
    EXPECT_EQ(c.cluster.subject_prefix, "chat.prod");
    EXPECT_EQ(c.cluster.user, "node");
    EXPECT_EQ(c.cluster.password, "s3cret:with:colons");
    EXPECT_EQ(c.cluster.token, "t0ken");
    EXPECT_EQ(c.cluster.tls_ca_file, "/etc/q/ca.pem");
    EXPECT_EQ(c.cluster.tls_cert_file, "/etc/q/node.pem");
    EXPECT_EQ(c.cluster.tls_key_file, "/etc/q/node.key");
    EXPECT_EQ(c.cluster.key_file, "/etc/q/cluster.key");
    // The key_file line under cluster fills cluster.key_file and leaves the tls record's key_file
    // empty.
    EXPECT_TRUE(c.tls.key_file.empty());  // the tls section's key_file is another key
    EXPECT_EQ(c.cluster.heartbeat_ms, 250u);
    EXPECT_EQ(c.cluster.node_timeout_ms, 2000u);
    EXPECT_EQ(c.cluster.connect_timeout_ms, 900u);
    EXPECT_EQ(c.cluster.reconnect_wait_ms, 50u);
    EXPECT_TRUE(warnings.empty()) << warnings;
}

TEST_F(YamlFile, ClusterKeysCountOnlyInsideTheirSection) {
    // Before the section, after another section began, and under a look-alike.
    const Config c = load(
        "servers: nats://outside:1\n"
        "user: outside\n"
        "clusters:\n"
        "  token: lookalike\n"
        "cluster:\n"
        "  node_name: inside\n"
        "  request_ms: 77\n"  // the general keys still apply anywhere
        "timeouts:\n"
        "  password: after\n"
        "  heartbeat_ms: 5\n");
    // Cluster keys before the header, under "clusters:" or after timeouts has begun are all
    // ignored. servers stays empty and heartbeat_ms keeps 1000, while request_ms still applies.
    EXPECT_FALSE(c.cluster.enabled());
    EXPECT_EQ(c.cluster.node_name, "inside");
    EXPECT_TRUE(c.cluster.user.empty() && c.cluster.token.empty() && c.cluster.password.empty());
    EXPECT_EQ(c.cluster.heartbeat_ms, 1000u);
    EXPECT_EQ(c.timeouts.request_ms, 77u);
    EXPECT_TRUE(warnings.empty()) << warnings;
}

struct ServerListCase {
    std::string value;
    std::vector<std::string> servers;
};

class ClusterServerLists : public YamlFile, public ::testing::WithParamInterface<ServerListCase> {};

TEST_P(ClusterServerLists, SplitAtCommasSpacesAndBrackets) {
    // Each case loads one servers line under the cluster header.
    EXPECT_EQ(load("cluster:\n  servers: " + GetParam().value + "\n").cluster.servers, GetParam().servers);
}

// Commas, spaces, tabs and brackets all separate entries. Empty entries are dropped, and "[]"
// gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Config, ClusterServerLists,
    ::testing::Values(ServerListCase{"nats://a:1", {"nats://a:1"}},
                      ServerListCase{"nats://a:1,nats://b:2", {"nats://a:1", "nats://b:2"}},
                      ServerListCase{"[nats://a:1, nats://b:2]", {"nats://a:1", "nats://b:2"}},
                      ServerListCase{"nats://a:1 \t nats://b:2 ,, ", {"nats://a:1", "nats://b:2"}},
                      ServerListCase{"[]", {}}));

TEST_F(YamlFile, ClusterServersLineReplacesTheEarlierList) {
    // A second servers line replaces the earlier list instead of adding to it.
    const Config c = load("cluster:\n  servers: nats://a:1, nats://b:2\n  servers: nats://c:3\n");
    EXPECT_EQ(c.cluster.servers, std::vector<std::string>{"nats://c:3"});
}

TEST_F(YamlFile, BadClusterNumberWarnsAndKeepsTheDefault) {
    // A bad cluster number gets the usual invalid-value warning and keeps its default of 1000, and
    // the next line still stores 9.
    const Config c = load("cluster:\n  heartbeat_ms: often\n  node_timeout_ms: 9\n");
    EXPECT_EQ(c.cluster.heartbeat_ms, 1000u);
    EXPECT_EQ(c.cluster.node_timeout_ms, 9u);
    EXPECT_EQ(warnings.rfind(invalid_value_prefix(2, "often"), 0), 0u) << warnings;
}
