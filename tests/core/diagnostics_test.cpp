/*
 * Tests the process-wide diagnostic sink. log_line builds one line from its arguments and hands it
 * to the installed sink, or writes it with a newline to standard error when no sink is installed.
 * set_diagnostic_sink swaps the sink and returns the previous one. CapturedStderr records standard
 * error, and DiagnosticLines installs a collecting sink for its lifetime and puts the default back
 * afterwards, so tests can leave the shared sink as they found it. Later tests check that Stream
 * and Config report through that sink, that DiagnosticStream turns streamed text into whole lines,
 * and that LineBudget limits lines per source.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/diagnostics.hpp"
#include "core/stream.hpp"
#include "core_test_util.hpp"
#include "diagnostic_lines.hpp"

using namespace Quorvane;
using coretest::CapturedStderr;
using testutil::DiagnosticLines;

namespace {

TEST(Diagnostics, DefaultSinkWritesEachLineToStandardErrorWithANewline) {
    CapturedStderr err;
    // The two-argument form joins prefix and text, so "Prefix: " and "text" give "Prefix: text";
    // the one-argument form writes the prefix alone.
    log_line("Prefix: ", "text");
    log_line("only a prefix");
    EXPECT_EQ(err.text(), "Prefix: text\nonly a prefix\n");
}

TEST(Diagnostics, AnInstalledSinkGetsTheLinesInsteadOfStandardError) {
    CapturedStderr err;
    {
        // The block ends before standard error is checked, so the default sink is back by then,
        // and the empty text shows the line never went there.
        DiagnosticLines captured;
        log_line("Prefix: ", "text");
        EXPECT_EQ(captured.lines(), std::vector<std::string>{"Prefix: text"});
    }
    EXPECT_EQ(err.text(), "");
}

TEST(Diagnostics, ReplacingASinkReturnsThePreviousOneAndEmptyRestoresStandardError) {
    CapturedStderr err;
    std::vector<std::string> first;
    // Returns an empty DiagnosticSink only because the test starts with no sink installed, which
    // this EXPECT_FALSE depends on.
    EXPECT_FALSE(set_diagnostic_sink([&](std::string_view line) { first.emplace_back(line); }));
    log_line("one");
    // An empty function restores standard error and hands back the lambda installed above.
    DiagnosticSink previous = set_diagnostic_sink({});
    ASSERT_TRUE(previous);
    // The handed-back sink still appends to first, giving "handed back" after "one".
    previous("handed back");
    log_line("two");
    EXPECT_EQ(first, (std::vector<std::string>{"one", "handed back"}));
    // Only "two" reaches standard error, since it was logged after the reset.
    EXPECT_EQ(err.text(), "two\n");
}

TEST(Diagnostics, ASinkThatThrowsDoesNotReachTheWriter) {
    DiagnosticLines restore;  // puts the default back afterwards
    // log_line must catch what the sink throws; nothing is checked about where the line ends up.
    set_diagnostic_sink([](std::string_view) { throw std::runtime_error("sink broke"); });
    EXPECT_NO_THROW(log_line("ignored"));
}

// The library's own lines, each through the sink with its usual text.
struct LibraryLineCase {
    const char* name;
    // Must cause exactly one library diagnostic, since the test compares against a one-line
    // vector.
    std::function<void()> cause;
    // The expected line, without the newline the default sink would add.
    std::string line;
};

// Lets GoogleTest print a case by its name instead of the raw bytes of the struct and its
// std::function.
void PrintTo(const LibraryLineCase& c, std::ostream* os) { *os << c.name; }

class LibraryLines : public ::testing::TestWithParam<LibraryLineCase> {};

TEST_P(LibraryLines, GoThroughTheSink) {
    CapturedStderr err;
    DiagnosticLines captured;
    // The capture is installed before the cause runs, so the line lands in it and nothing reaches
    // standard error.
    GetParam().cause();
    EXPECT_EQ(captured.lines(), std::vector<std::string>{GetParam().line});
    EXPECT_EQ(err.text(), "");
}

const LibraryLineCase LIBRARY_LINE_CASES[] = {
    {"StreamWriteFailure",
     [] {
         // The send callback throws; the expected line shows write catching it and reporting
         // "Stream::write failed: " followed by the exception's message, and the case would fail
         // if the exception escaped.
         Stream stream(4, [](Payload) { throw std::runtime_error("no route"); });
         stream.write(Bytes{1});
     },
     "Stream::write failed: no route"},
    {"ConfigFileMissing", [] { Config::from_yaml("/nonexistent/quorvane.yaml"); },
     "[Quorvane] Warning: could not open config file '/nonexistent/quorvane.yaml'. Using defaults."},
    {"ConfigNumberDoesNotFit",
     [] {
         const std::string path = ::testing::TempDir() + "diagnostics_wrapped_number.yaml";
         {
             // The inner block closes the file so its text is on disk before from_yaml opens it.
             std::ofstream out(path, std::ios::binary);
             out << "# op codes\nSTREAM_CANCEL: 0xABCD1FFFA\n";
         }
         Config::from_yaml(path);
         std::remove(path.c_str());
     },
     "[Quorvane] Warning: STREAM_CANCEL at line 2 ('0xABCD1FFFA') does not fit in 16 bits; stored 0xFFFA"},
};

// Names each instance after its case, so case names must stay unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, LibraryLines, ::testing::ValuesIn(LIBRARY_LINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Diagnostics, ConcurrentWritersAndSinkChangesLoseAndTearNoLine) {
    // Four writers of 2000 lines each make 8000 distinct lines to count.
    constexpr int WRITERS = 4;
    constexpr int LINES_EACH = 2000;
    // Every sink ever installed counts into the same table; a line that
    // arrives torn or twice shows up as a wrong count.
    std::mutex mutex;
    std::map<std::string, int> seen;
    // The mutex is needed because the sink may be called from several writer threads at once.
    auto counting_sink = [&](std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex);
        ++seen[std::string(line)];
    };
    DiagnosticLines restore;
    set_diagnostic_sink(counting_sink);

    std::atomic<bool> writing{true};
    // Reinstalls the same sink in a tight loop so sink replacement races with the writes; a line
    // delivered to no sink, to two, or in pieces would change the counts.
    std::thread swapper([&] {
        while (writing.load()) set_diagnostic_sink(counting_sink);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < LINES_EACH; ++i) {
                log_line("writer " + std::to_string(w) + " line ", std::to_string(i));
            }
        });
    }
    for (auto& t : writers) t.join();
    // The swapper stops only after every writer has joined, so swaps overlap the whole write
    // phase.
    writing.store(false);
    swapper.join();

    std::lock_guard<std::mutex> lock(mutex);
    // A size of exactly 8000 leaves no room for torn fragments as extra keys; the loop then
    // requires each expected line exactly once.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(WRITERS * LINES_EACH));
    for (int w = 0; w < WRITERS; ++w) {
        for (int i = 0; i < LINES_EACH; ++i) {
            const auto it = seen.find("writer " + std::to_string(w) + " line " + std::to_string(i));
            ASSERT_NE(it, seen.end()) << w << " " << i;
            EXPECT_EQ(it->second, 1);
        }
    }
}

TEST(DiagnosticStream, EveryCompletedLineBecomesOneDiagnosticLine) {
    DiagnosticLines captured;
    {
        DiagnosticStream stream;
        stream << "[error] first " << 42 << "\n";
        // "third" has no newline yet, so it stays buffered and only two lines are out.
        stream << "second\nthird";
        EXPECT_EQ(captured.lines(), (std::vector<std::string>{"[error] first 42", "second"}));
        // The newline completes "third", and 'x' starts a new partial line.
        stream.put('\n');
        stream.put('x');
        stream << std::flush;  // a flush alone does not end a line
        EXPECT_EQ(captured.lines(), (std::vector<std::string>{"[error] first 42", "second", "third"}));
    }
    // Text left without a newline is written when the stream goes away.
    EXPECT_EQ(captured.lines(), (std::vector<std::string>{"[error] first 42", "second", "third", "x"}));
}

TEST(LineBudget, EachSourceWritesItsBurstThenSaysHowManyItDropped) {
    DiagnosticLines captured;
    // Each source may write 3 lines before dropping starts; the prefix goes in front of the drop
    // notice.
    LineBudget budget("[SERVER]", 3);
    // Ten lines from one source: three pass, the fourth turns into a single notice naming the
    // source, and the last six are dropped silently.
    for (int i = 0; i < 10; ++i) budget.write("10.0.0.1", "flood " + std::to_string(i));
    // A different source has its own budget, so its line passes.
    budget.write("10.0.0.2", "other host");
    EXPECT_EQ(captured.lines(),
              (std::vector<std::string>{"flood 0", "flood 1", "flood 2",
                                        "[SERVER] Too many diagnostics from 10.0.0.1; dropping more for a while",
                                        "other host"}));
}

TEST(LineBudget, SourcesPastTheCapShareOneBudget) {
    DiagnosticLines captured;
    // Each source gets a budget of 1; the third argument caps tracked sources at 2, so later
    // sources share one budget.
    LineBudget budget("[SERVER]", 1, 2);
    budget.write("a", "a1");
    budget.write("b", "b1");
    // Both are still spending their budget, so newcomers share one.
    budget.write("c", "c1");
    // d shares the budget c already spent, so d1 is dropped and the notice speaks of "other
    // addresses" instead of a source.
    budget.write("d", "d1");
    // Reports 3: a, b, and the one shared budget for c and d.
    EXPECT_EQ(budget.sources(), 3u);
    const std::vector<std::string> lines = captured.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "c1"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "d1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[SERVER] Too many diagnostics from other addresses; dropping more for a while"),
              lines.end());
}

}  // namespace
