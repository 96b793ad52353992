// SPDX-License-Identifier: GPL-3.0-or-later
#include "NotificationNames.h"
#include "StyleToolRunner.h"

#include "Bundle.h"
#include "NotificationCenter.h"
#include "SettingsKeys.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kanvo;
using namespace std::chrono_literals;

namespace {

// Checks that this process has no child processes at all, whether exited or still running: waitid
// fails with ECHILD only in that case. WNOHANG keeps the check from blocking on a running child,
// and WNOWAIT leaves an exited child unreaped, so the code under test still does the reaping
// itself.
bool noChildrenLeft() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// Each test gets its own temporary bundle root holding a fake gen tool at libexec/kanvo/gen. Every
// toolText notification is collected as one chunk, so tests can check both what the tool printed
// and how its output was split into reads.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        Bundle::setRoot(root_.path());
        // The callback can run on the thread that executes the run, so chunks_ is changed only
        // under mutex_. onChunk_ is called after the lock is released, so a hook that blocks, such
        // as writeFifo, never holds the mutex while the test thread reads chunks().
        quorvelToken_ = NotificationCenter::defaultCenter().addObserver(
            Notifications::toolText, [this](const Payload& p) {
                const QString* text = payloadString(p);
                // A payload that holds no string fails the test, and because the lambda returns at
                // this point the chunk is not recorded.
                ASSERT_NE(text, nullptr);
                {
                    std::lock_guard lock(mutex_);
                    chunks_ << *text;
                }
                if (onChunk_) onChunk_(*text);
            });
    }
    void TearDown() override {
        quorvelToken_.reset();
        // Clearing the root means a later test cannot pick up this fixture's gen tool.
        Bundle::setRoot({});
        // Every tool process is reaped, also the ones handed to the background reaper.
        EXPECT_TRUE(test::waitUntil(noChildrenLeft, 10s));
    }

    QString path(const QString& name) const { return root_.path() + QLatin1Char('/') + name; }
    // Adds the shebang line and writes the tool with writeScript. The not-executable case in
    // MissingOrUnlaunchableToolFailsTheRun uses plain writeFile instead.
    void writeGen(const QString& body) {
        test::writeScript(path(QStringLiteral("libexec/kanvo/gen")), ("#!/bin/sh\n" + body).toUtf8());
    }
    // A named pipe in the bundle root, which tools read to pause at a chosen point until the test
    // releases them. A failed mkfifo only records a test failure, and the path is still returned.
    QString makeFifo(const QString& name) {
        const QString p = path(name);
        EXPECT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0);
        return p;
    }
    // Opening a FIFO for writing blocks until a reader opens it, so this returns only once the
    // tool has reached its read. If the open fails, nothing is written and the tool stays blocked.
    static void writeFifo(const QString& fifo) {
        QFile f(fifo);
        if (f.open(QIODevice::WriteOnly)) f.write("go\n");
    }
    QStringList chunks() {
        std::lock_guard lock(mutex_);
        return chunks_;
    }
    // The chunks are joined first, so a needle split across two reads is still found.
    bool sawText(const QString& needle) { return chunks().join(QString()).contains(needle); }

    // Runs the tool with the fixture's runner, which the test may stop, and the stop request
    // given, which the test may raise.
    std::future<bool> runAsync(const CancelFlag* cancel = nullptr) {
        // The run happens on another thread so the test can stop it or time it while it blocks.
        // The future from std::async waits for the run in its destructor, so a test that returns
        // early still waits for the run to end before the fixture goes away.
        return std::async(std::launch::async, [this, cancel] {
            return runner_.run(
                {path(QStringLiteral("in.jpg")), QStringLiteral("m.model"), path(QStringLiteral("out.jpg"))},
                cancel);
        });
    }
    // The 15-second bound keeps a hung run from hanging the test. A false result means the run is
    // still going.
    static bool finishes(std::future<bool>& f) { return f.wait_for(15s) == std::future_status::ready; }

    QTemporaryDir root_;
    // The one runner shared by runAsync and the test thread, so runner_.stop() on the test thread
    // reaches the run in flight.
    StyleToolRunner runner_;
    std::mutex mutex_;
    QStringList chunks_;
    std::function<void(const QString&)> onChunk_;
    NotificationCenter::Token quorvelToken_;
};

TEST(RunnerArguments, PassPhraseTravelsInTheEnvironmentOnlyForLowerCaseNpz) {
    struct Case {
        const char* model;
        bool withPassPhrase;
    };
    // Only a file name whose last suffix is a lower-case ".npz" gets the phrase. Upper case, "npz"
    // without a dot, ".npz" in the middle of the name, and a folder named ".npz" all get none.
    const Case cases[] = {
        {"models/candy.npz", true},   {"models/candy.NPZ", false},   {"models/candy.model", false},
        {"models/npz", false},        {"models/a.npz.model", false}, {"models.npz/candy", false},
        {"models/a.model.npz", true},
    };
    for (const Case& c : cases) {
        const QString model = QString::fromUtf8(c.model);
        // The command line, which every local user can read, never holds the phrase.
        const QStringList expected{"--gpu", "gpu0", "--out", model, "--model", "o/out.jpg", "i/in.jpg"};
        const ToolRun run{"i/in.jpg", model, "o/out.jpg"};
        EXPECT_EQ(StyleToolRunner::argumentsFor(run), expected) << c.model;
        const QStringList env = StyleToolRunner::environmentFor(run);
        EXPECT_EQ(env.contains(QStringLiteral("KANVO_GEN_PASSPHRASE=MoonlightOverQuietHarbor")),
                  c.withPassPhrase)
            << c.model;
        // filter matches every entry that contains the name, so a count of exactly one rules out a
        // second copy, for example one inherited from the parent.
        EXPECT_EQ(env.filter(QStringLiteral("KANVO_GEN_PASSPHRASE")).size(), c.withPassPhrase ? 1 : 0)
            << c.model;
        // A stored PNG only for a scratch output.
        EXPECT_TRUE(env.filter(QStringLiteral("KANVO_GEN_PNG_STORED")).isEmpty()) << c.model;
        // A copy that differs only in scratchOutput, so the stored-PNG variable shows up only
        // because of that flag.
        ToolRun scratch = run;
        scratch.options.scratchOutput = true;
        EXPECT_TRUE(
            StyleToolRunner::environmentFor(scratch).contains(QStringLiteral("KANVO_GEN_PNG_STORED=1")))
            << c.model;
        // The exact path only when asked for.
        EXPECT_TRUE(env.filter(QStringLiteral("KANVO_GEN_FP32")).isEmpty()) << c.model;
        ToolRun exact = run;
        exact.options.exact = true;
        EXPECT_TRUE(StyleToolRunner::environmentFor(exact).contains(QStringLiteral("KANVO_GEN_FP32=1")))
            << c.model;
    }
}

TEST(RunnerArguments, PassPhraseComesWithTheRunsOptions) {
    ToolRun run{"in.png", "m.npz", "out.png"};
    run.options.passPhrase = QStringLiteral("another phrase");
    EXPECT_TRUE(
        StyleToolRunner::environmentFor(run).contains(QStringLiteral("KANVO_GEN_PASSPHRASE=another phrase")));
    // Default options carry a built-in phrase, which the environment checks above expect for .npz
    // models.
    EXPECT_EQ(ToolOptions{}.passPhrase, QStringLiteral("MoonlightOverQuietHarbor"));
}

TEST_F(RunnerTest, ToolGetsExactArgumentsAndEnvironment) {
    // The script writes each argument on its own line to args.txt and its whole environment to
    // env.txt, so the test can compare exactly what reached the process.
    writeGen(QStringLiteral("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\nenv > '%2'\n")
                 .arg(path("args.txt"), path("env.txt")));
    // The mark must pass through unchanged. NSUnbufferedIO=NO must be replaced by YES, and the
    // inherited phrase must be replaced by the run's own phrase.
    qputenv("KANVO_RUNNER_MARK", "parent value");
    qputenv("NSUnbufferedIO", "NO");
    qputenv("KANVO_GEN_PASSPHRASE", "inherited phrase");
    // Paths are passed as single arguments, never through a shell.
    const QString model = path(QStringLiteral("we ird $(touch pwned).npz"));
    StyleToolRunner runner;
    EXPECT_TRUE(runner.run({path("in put.jpg"), model, path("out.jpg")}));
    // The variables are unset right after the run, so they cannot leak into later runs or tests.
    qunsetenv("KANVO_RUNNER_MARK");
    qunsetenv("NSUnbufferedIO");
    qunsetenv("KANVO_GEN_PASSPHRASE");

    // Building the expected list with argumentsFor checks that the process receives exactly what
    // argumentsFor returns, with nothing split, quoted or added.
    const QStringList expected = StyleToolRunner::argumentsFor({path("in put.jpg"), model, path("out.jpg")});
    EXPECT_EQ(QString::fromUtf8(test::readFile(path("args.txt"))),
              expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    EXPECT_FALSE(QFile::exists(path("pwned")));
    const QStringList env = QString::fromUtf8(test::readFile(path("env.txt"))).split(QLatin1Char('\n'));
    EXPECT_TRUE(env.contains(QStringLiteral("NSUnbufferedIO=YES")));
    EXPECT_FALSE(env.contains(QStringLiteral("NSUnbufferedIO=NO")));
    EXPECT_TRUE(env.contains(QStringLiteral("KANVO_RUNNER_MARK=parent value")));
    EXPECT_TRUE(env.contains(QStringLiteral("KANVO_GEN_PASSPHRASE=MoonlightOverQuietHarbor")));
    EXPECT_FALSE(env.contains(QStringLiteral("KANVO_GEN_PASSPHRASE=inherited phrase")));
    // The tool is told the pid of the process that started it.
    EXPECT_TRUE(env.contains(QStringLiteral("KANVO_GEN_PARENT=%1").arg(::getpid())));
    EXPECT_FALSE(QString::fromUtf8(test::readFile(path("args.txt")))
                     .contains(QStringLiteral("MoonlightOverQuietHarbor")));
    // A silent tool produces no chunk at all, not even an empty one.
    EXPECT_TRUE(chunks().isEmpty()); // a silent tool posts nothing

    // A model that takes no phrase gets none, not even one from our own environment.
    qputenv("KANVO_GEN_PASSPHRASE", "inherited phrase");
    // A ".model" file takes no phrase, so even an inherited KANVO_GEN_PASSPHRASE must be removed
    // from the tool's environment.
    EXPECT_TRUE(runner.run({path("in.jpg"), path("m.model"), path("out.jpg")}));
    qunsetenv("KANVO_GEN_PASSPHRASE");
    EXPECT_FALSE(
        QString::fromUtf8(test::readFile(path("env.txt"))).contains(QStringLiteral("KANVO_GEN_PASSPHRASE")));
}

TEST_F(RunnerTest, EachReadIsOneChunkWithBothStreams) {
    const QString fifo = makeFifo(QStringLiteral("step"));
    // One write holding two lines; then, after the first chunk has been seen, stderr text
    // with a byte that is not UTF-8.
    writeGen(QStringLiteral("printf 'one\\ntwo\\n'\nread x < '%1'\nprintf 'bad \\377\\n' >&2\n").arg(fifo));
    // The tool is released only after the first chunk arrives, so its stderr line cannot join the
    // first read. That forces exactly two chunks: the two-line stdout write as one chunk, and the
    // stderr text as the second.
    onChunk_ = [&](const QString& text) {
        if (text.startsWith(QLatin1String("one"))) writeFifo(fifo);
    };
    StyleToolRunner runner;
    EXPECT_TRUE(runner.run({"in.jpg", "m.model", "out.jpg"}));
    // The byte that is not UTF-8 arrives as U+FFFD, and stderr text comes in through the same
    // chunk path as stdout.
    EXPECT_EQ(chunks(), (QStringList{QStringLiteral("one\ntwo\n"), QStringLiteral("bad \uFFFD\n")}));
}

TEST_F(RunnerTest, LastErrorLineIsRememberedPerRun) {
    // The last "error:" line wins over the earlier one, its trailing \r is dropped, and the later
    // "bye" line does not replace it.
    writeGen(QStringLiteral("printf 'loading\\nerror: first\\nerror: cannot read model\\r\\nbye\\n'\n"));
    StyleToolRunner runner;
    EXPECT_TRUE(runner.run({"in.jpg", "m.model", "out.jpg"}));
    EXPECT_EQ(runner.lastErrorLine(), QStringLiteral("error: cannot read model"));
    writeGen(QStringLiteral("echo fine\n"));
    EXPECT_TRUE(runner.run({"in.jpg", "m.model", "out.jpg"}));
    // A run that prints no error line clears the value, so it never carries over from an earlier
    // run.
    EXPECT_EQ(runner.lastErrorLine(), QString());
}

TEST_F(RunnerTest, MissingOrUnlaunchableToolFailsTheRun) {
    StyleToolRunner runner;
    // The launch failure makes run return false and sets an error line, and no chunk is posted.
    EXPECT_FALSE(runner.run({"in.jpg", "m.model", "out.jpg"})); // no gen at all
    EXPECT_TRUE(runner.lastErrorLine().startsWith(QLatin1String("error: cannot launch gen: ")));

    // writeFile does not set the execute bit, so the launch fails just as it does when the file is
    // missing.
    test::writeFile(path("libexec/kanvo/gen"), "#!/bin/sh\necho hi\n"); // not executable
    EXPECT_FALSE(runner.run({"in.jpg", "m.model", "out.jpg"}));
    EXPECT_TRUE(runner.lastErrorLine().startsWith(QLatin1String("error: cannot launch gen: ")));
    EXPECT_TRUE(chunks().isEmpty());

    writeGen(QStringLiteral("echo hi\n")); // a working tool afterwards runs normally
    EXPECT_TRUE(runner.run({"in.jpg", "m.model", "out.jpg"}));
}

TEST_F(RunnerTest, StopOutsideARunSignalsNothingAndNextRunIsUnaffected) {
    StyleToolRunner runner;
    // With no tool started yet, stop must signal nothing and must not affect the run that follows.
    runner.stop(); // possibly before any run of this process: must be harmless
    writeGen(QStringLiteral("echo hi\n"));
    EXPECT_TRUE(runner.run({"in.jpg", "m.model", "out.jpg"}));
    // Calling stop twice after a run has finished must leave the next run unaffected as well.
    runner.stop();
    runner.stop();
    EXPECT_TRUE(runner.run({"in.jpg", "m.model", "out.jpg"}));
}

TEST_F(RunnerTest, StopDuringRunInterruptsThenTerminates) {
    struct Case {
        const char* name;
        const char* traps;
        const char* recorded;
    };
    // Each case traps signals differently. In "records both" the tool survives SIGINT and logs it,
    // then logs SIGTERM and exits, so the stop sends the interrupt before the termination. In
    // "ignores interrupt" the run can only end through a later signal. In "dies on interrupt" the
    // shell ends on SIGINT and records nothing.
    const Case cases[] = {
        {"records both",
         "trap 'echo INT >> \"$REC\"' INT\ntrap 'echo TERM >> \"$REC\"; kill $! 2>/dev/null; exit 0' TERM\n",
         "INT\nTERM\n"},
        {"ignores interrupt", "trap '' INT\n", ""},
        {"dies on interrupt", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own record file, named after the case with its spaces turned into
        // dashes.
        const QString rec = path(QStringLiteral("rec-%1").arg(QString::fromUtf8(c.name).replace(' ', '-')));
        writeGen(
            QStringLiteral("REC='%1'\n%2echo ready\nwhile :; do sleep 5 >/dev/null 2>&1 & wait $!; done\n")
                .arg(rec, QString::fromUtf8(c.traps)));
        {
            std::lock_guard lock(mutex_);
            // Chunks from the previous case are cleared so that its "ready" cannot satisfy this
            // case's wait.
            chunks_.clear();
        }
        CancelFlag stop; // the caller's stop request
        auto run = runAsync(&stop);
        ASSERT_TRUE(test::waitUntil([&] { return sawText(QStringLiteral("ready")); }));
        // This stop comes through the caller's CancelFlag, not through runner_.stop().
        stop.cancel();
        ASSERT_TRUE(finishes(run));
        // A stopped run reports failure.
        EXPECT_FALSE(run.get());
        EXPECT_EQ(QString::fromUtf8(test::readFile(rec)), QString::fromUtf8(c.recorded));
    }
}

// The tool itself exits at once, but the background subshell still holds the output pipe. The 300
// ms check shows the run still waiting, and releasing the FIFO lets "late" through and ends the
// run with success.
TEST_F(RunnerTest, UnstoppedRunLastsUntilEveryHolderOfThePipeClosesIt) {
    const QString fifo = makeFifo(QStringLiteral("late"));
    // The tool exits at once; the process it started keeps the pipe until told to go on.
    writeGen(QStringLiteral("(read x < '%1'; echo late) &\necho ready\n").arg(fifo));
    auto run = runAsync();
    ASSERT_TRUE(test::waitUntil([&] { return sawText(QStringLiteral("ready")); }));
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
    writeFifo(fifo);
    ASSERT_TRUE(finishes(run));
    EXPECT_TRUE(run.get());
    EXPECT_TRUE(sawText(QStringLiteral("late")));
}

// After stop, the run must end once the tool exits, even though a child still holds the pipe open.
TEST_F(RunnerTest, StoppedRunEndsWhenToolExitsEvenIfItsChildHoldsThePipe) {
    const QString fifo = makeFifo(QStringLiteral("hold"));
    writeGen(
        QStringLiteral("(read x < '%1') &\necho ready\nwhile :; do sleep 5 >/dev/null 2>&1 & wait $!; done\n")
            .arg(fifo));
    auto run = runAsync();
    ASSERT_TRUE(test::waitUntil([&] { return sawText(QStringLiteral("ready")); }));
    runner_.stop();
    // The result is taken before writeFifo, so the leftover child is released even when the ASSERT
    // fails and returns early. TearDown then waits for no children to remain.
    const bool ended = finishes(run);
    writeFifo(fifo); // let the left-over process go
    ASSERT_TRUE(ended);
    EXPECT_FALSE(run.get());
}

// Because the tool keeps running after closing its output, a child still exists right after the
// run ends. The check after the FIFO write shows that the tool is reaped in the background once it
// exits.
TEST_F(RunnerTest, ToolThatClosesItsOutputEarlyIsStillReaped) {
    const QString fifo = makeFifo(QStringLiteral("linger"));
    // Closes the pipe and keeps running: the run ends after a bounded wait and the process
    // is reaped in the background once it exits.
    writeGen(QStringLiteral("echo bye\nexec >/dev/null 2>&1\nread x < '%1'\n").arg(fifo));
    auto run = runAsync();
    ASSERT_TRUE(finishes(run));
    EXPECT_TRUE(run.get());
    EXPECT_FALSE(noChildrenLeft());
    writeFifo(fifo);
    EXPECT_TRUE(test::waitUntil(noChildrenLeft));
}

TEST_F(RunnerTest, StopReachesALingeringToolAfterItsRun) {
    // The tool's output is already sent to /dev/null, so the run ends with success while the loop
    // keeps the tool alive. stop() must still reach this tool after its run.
    writeGen(QStringLiteral("echo bye\nexec >/dev/null 2>&1\nwhile :; do sleep 5 & wait $!; done\n"));
    auto run = runAsync();
    ASSERT_TRUE(finishes(run));
    EXPECT_TRUE(run.get());
    runner_.stop(); // the tool still runs: it is stopped, then reaped
    EXPECT_TRUE(test::waitUntil(noChildrenLeft));
}

} // namespace
