/*
 * Checks how a label counts: its moves between idle, counting and paused, the ticking timer, the
 * end of a countdown, and who keeps the label alive. Most tests act on a label, advance the manual
 * clock and compare the count, the timer and the callbacks received. Advances often end half a
 * tick past a round value, so rounding cannot decide whether a tick has happened. The last two
 * tests leave that pattern: one reads properties from a second thread, the other runs on the real
 * clock.
 */
#include "TempoLabelFixture.h"

#include "foundation/NSCoder.h"
#include "foundation/NSRunLoop.h"

#include <atomic>
#include <limits>
#include <thread>

namespace {

// Not stored by the label; stateOf derives it from the counting flag, the start instant and the
// pause instant.
enum class State { Idle, Counting, Paused };

// Also checks that the fields agree: a counting label has a start instant and a timer, an idle one
// has neither instant nor timer, and a paused one has both instants but no timer. It does not suit
// a label removed from its parent while counting, which keeps counting without a timer.
State stateOf(const ProbeLabel& label)
{
    if (label.counting()) {
        EXPECT_TRUE(label.hasStart());
        EXPECT_NE(label.timer(), nullptr);
        return State::Counting;
    }
    EXPECT_EQ(label.timer(), nullptr);
    if (!label.hasStart()) {
        EXPECT_FALSE(label.hasPause());
        return State::Idle;
    }
    EXPECT_TRUE(label.hasPause());
    return State::Paused;
}

using TimerModel = TempoLabelTest;

// The steps of a table run in order on one label, so each starts from the state the previous one
// left and a step cannot be moved alone.
TEST_F(TimerModel, StateTableTransitions)
{
    struct Step {
        const char* what;
        // Gets the label under test; steps that only let time pass ignore it and move the
        // fixture's clock.
        std::function<void(ProbeLabel&)> act;
        State state;
        double counted; // getTimeCounted afterwards
    };
    // Reset depends on the state: while counting it restarts from zero and goes on, while paused
    // it returns to idle. A preset on an idle stopwatch leaves it paused at that value, so the 60
    // s that pass before start add nothing.
    const std::vector<Step> stopwatch = {
        {"start from idle", [](ProbeLabel& l) { l.start(); }, State::Counting, 0},
        {"tick", [&](ProbeLabel&) { advance(2.05); }, State::Counting, 2.05},
        {"pause", [](ProbeLabel& l) { l.pause(); }, State::Paused, 2.05},
        {"time passes while paused", [&](ProbeLabel&) { advance(10); }, State::Paused, 2.05},
        {"pause again", [](ProbeLabel& l) { l.pause(); }, State::Paused, 2.05},
        {"resume", [](ProbeLabel& l) { l.start(); }, State::Counting, 2.05},
        {"tick", [&](ProbeLabel&) { advance(1); }, State::Counting, 3.05},
        {"start while counting", [](ProbeLabel& l) { l.start(); }, State::Counting, 3.05},
        {"reset while counting", [](ProbeLabel& l) { l.reset(); }, State::Counting, 0},
        {"tick", [&](ProbeLabel&) { advance(0.5); }, State::Counting, 0.5},
        {"pause", [](ProbeLabel& l) { l.pause(); }, State::Paused, 0.5},
        {"reset while paused", [](ProbeLabel& l) { l.reset(); }, State::Idle, 0},
        {"reset while idle", [](ProbeLabel& l) { l.reset(); }, State::Idle, 0},
        {"preset", [](ProbeLabel& l) { l.setStopWatchTime(90); }, State::Paused, 90},
        {"time passes", [&](ProbeLabel&) { advance(60); }, State::Paused, 90},
        {"start from preset", [](ProbeLabel& l) { l.start(); }, State::Counting, 90},
    };
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    EXPECT_EQ(stateOf(*label), State::Idle);
    for (const Step& step : stopwatch) {
        step.act(*label);
        EXPECT_EQ(stateOf(*label), step.state) << step.what;
        EXPECT_NEAR(label->getTimeCounted(), step.counted, 1e-5) << step.what;
    }

    // Reaching the end leaves the label idle with nothing counted, and the kept total of 10 s lets
    // the next start count down again.
    const std::vector<Step> countdown = {
        {"start from idle", [](ProbeLabel& l) { l.start(); }, State::Counting, 0},
        {"tick", [&](ProbeLabel&) { advance(4.05); }, State::Counting, 4.05},
        {"pause", [](ProbeLabel& l) { l.pause(); }, State::Paused, 4.05},
        {"resume", [](ProbeLabel& l) { l.start(); }, State::Counting, 4.05},
        {"reset while counting", [](ProbeLabel& l) { l.reset(); }, State::Counting, 0},
        {"count to the end", [&](ProbeLabel&) { advance(10.05); }, State::Idle, 0},
        {"start after the end", [](ProbeLabel& l) { l.start(); }, State::Counting, 0},
        {"pause", [&](ProbeLabel& l) { advance(3.05), l.pause(); }, State::Paused, 3.05},
        {"reset while paused", [](ProbeLabel& l) { l.reset(); }, State::Idle, 0},
    };
    auto down = ProbeLabel::make(TempoLabelTypeCountDown);
    down->setCountDownTime(10);
    for (const Step& step : countdown) {
        step.act(*down);
        EXPECT_EQ(stateOf(*down), step.state) << step.what;
        EXPECT_NEAR(down->getTimeCounted(), step.counted, 1e-5) << step.what;
    }
    EXPECT_EQ(down->userValue(), 10) << "a countdown keeps its total through reset and its end";
    // The stopwatch table ends with its label counting, and it has ticked along with every advance
    // since.
    label->pause();
}

// The order at the end is: final refresh, delegate notice, ending block, reset. Both callbacks
// therefore still see 00:00:00, and only afterwards does the text return to the full minute.
TEST_F(TimerModel, EndOfCountdownSendsNoticeThenBlockThenResets)
{
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    auto delegate = std::make_shared<ScriptedDelegate>();
    std::vector<std::string> log;
    std::vector<double> counts;
    delegate->countingTo = [&](double t, TempoLabelType type) {
        counts.push_back(t);
        EXPECT_EQ(type, TempoLabelTypeCountDown);
    };
    delegate->finished = [&](double total) {
        log.push_back("finished " + std::to_string(int(total)) + " shows " + textOf(*label));
        // Counting has already stopped when the notice arrives, so a callback may start the label
        // again.
        EXPECT_FALSE(label->counting());
    };
    label->setDelegate(delegate);
    label->setResetTimerAfterFinish(true);
    label->setCountDownTime(60);
    // Setting the total refreshes the text, but a countdown reports its count only while it runs.
    EXPECT_TRUE(counts.empty()) << "no notice while not counting";
    label->startWithEndingBlock([&](double total) { log.push_back("block " + std::to_string(int(total)) + " shows " + textOf(*label)); });

    advance(59.95);
    EXPECT_TRUE(label->counting());
    EXPECT_TRUE(log.empty());
    // Moves from 59.95 to 60.05 s, across the tick at 60 that ends the countdown.
    advance(0.1);
    ASSERT_EQ(log, (std::vector<std::string>{"finished 60 shows 00:00:00", "block 60 shows 00:00:00"}));
    EXPECT_EQ(textOf(*label), "00:01:00") << "reset after finish shows the full total";
    EXPECT_FALSE(label->counting());
    EXPECT_EQ(label->timer(), nullptr);
    EXPECT_NEAR(label->getTimeRemaining(), 60, 1e-9);
    // Ten ticks a second for a minute, plus the immediate refresh inside start.
    ASSERT_GE(counts.size(), 600u);
    EXPECT_NEAR(counts.front(), 60, 1e-9);
    // This notice carries the time left as computed, which may fall just below zero; the value
    // given for custom text is held at zero instead.
    EXPECT_LE(counts.back(), 0.0) << "the last notice comes before the end test";
    for (std::size_t i = 0; i + 1 < counts.size(); ++i)
        EXPECT_GT(counts[i], 0.0);

    const std::size_t before = counts.size();
    advance(5);
    EXPECT_EQ(counts.size(), before) << "no ticks after the end";
}

// A negative total is stored as 0. Since the clock is never advanced here, both callbacks must
// have run before startWithEndingBlock returned.
TEST_F(TimerModel, ZeroCountdownEndsOnTheFirstRefreshWithZero)
{
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    EXPECT_EQ(textOf(*label), "<none>") << "a new countdown shows nothing";
    label->setCountDownTime(-5);
    EXPECT_EQ(label->userValue(), 0);
    EXPECT_EQ(textOf(*label), "00:00:00");
    auto delegate = std::make_shared<ScriptedDelegate>();
    std::vector<double> got;
    delegate->finished = [&](double t) { got.push_back(t); };
    label->setDelegate(delegate);
    label->startWithEndingBlock([&](double t) { got.push_back(t); });
    EXPECT_EQ(got, (std::vector<double>{0, 0})) << "inside start, on the immediate refresh";
    EXPECT_FALSE(label->counting());
}

TEST_F(TimerModel, CountdownTextBeforeDuringAndAtItsLastSecond)
{
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    label->setCountDownTime(90);
    EXPECT_EQ(textOf(*label), "00:01:30");
    label->start();
    // The tick at 0.1 s leaves 89.9 s, truncated to 1:29.
    advance(0.15);
    EXPECT_EQ(textOf(*label), "00:01:29");
    // At 89.15 s just under a second is left. The text already reads zero, yet the countdown has
    // not ended, so the text alone cannot tell whether it is over.
    advance(89.0);
    EXPECT_EQ(textOf(*label), "00:00:00") << "whole seconds are truncated through the last second";
    EXPECT_TRUE(label->counting());
    advance(1.0);
    EXPECT_FALSE(label->counting());
    EXPECT_EQ(textOf(*label), "00:00:00");

    advance(3600); // however long after the end
    // The end cleared the start instant, so the idle hour does not count and the full 90 s run
    // again: 90 - 10.5 = 79.5 s, shown as 1:19.
    label->start();
    advance(10.55); // the text is that of the last tick, at 10.5 s
    EXPECT_EQ(textOf(*label), "00:01:19");
    label->pause();
}

// Start on a counting label replaces its timer instead of adding one, and leaves the count alone.
TEST_F(TimerModel, StartTwiceLeavesOneTimerAndRefreshesOnceMore)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    label->start();
    auto first = label->timer();
    advance(1.05);
    const int sets = label->textSets;
    label->start();
    EXPECT_EQ(label->textSets, sets + 1);
    // If the old timer stayed valid, both would tick and the count of text sets below would
    // roughly double.
    EXPECT_FALSE(first->isValid());
    ASSERT_NE(label->timer(), first);
    EXPECT_TRUE(label->timer()->isValid());
    EXPECT_NEAR(label->getTimeCounted(), 1.05, 1e-6);
    const int before = label->textSets;
    // The new timer's ticks start 0.1 s from the second start, so 1.02 s holds ten of them with
    // room on either side.
    advance(1.02);
    EXPECT_EQ(label->textSets - before, 10) << "one timer at ten ticks a second";
    label->pause();
}

// Start looks for "SS" anywhere in the format: "SSS" contains it and ticks every 0.01 s, while
// lower-case "ss.ss" does not and stays at 0.1 s.
TEST_F(TimerModel, TickIntervalFollowsCapitalSSAtStart)
{
    struct Case {
        const char16_t* format;
        double interval;
    } cases[] = {{u"HH:mm:ss.SS", 0.01}, {u"HH:mm:ss", 0.1}, {u"mm:ss", 0.1}, {u"mm:ss.ss", 0.1}, {u"SSS", 0.01}};
    for (const Case& c : cases) {
        auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
        label->setTimeFormat(c.format);
        label->start();
        EXPECT_DOUBLE_EQ(label->timer()->timeInterval(), c.interval) << NSString::toUTF8(c.format);
        // The finer format is set while the timer runs, so hundredths are shown but refreshed only
        // every 0.1 s until the next start.
        label->setTimeFormat(u"HH:mm:ss.SS");
        EXPECT_DOUBLE_EQ(label->timer()->timeInterval(), c.interval) << "only start chooses the interval";
        label->pause();
    }
}

TEST_F(TimerModel, TimerIsInTheCommonModesSoItTicksWhileTracking)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    label->start();
    const int before = label->textSets;
    // The run loop runs only in the tracking mode, where a timer added to the default mode alone
    // would not fire. 0.15 s holds a single tick.
    NSRunLoop::currentRunLoop()->runModeBeforeDate(UITrackingRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(0.15));
    EXPECT_EQ(label->textSets, before + 1);
    label->pause();
}

TEST_F(TimerModel, StopwatchPresets)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    const int sets = label->textSets;
    // Zero and negative presets are ignored: they neither refresh nor record a start instant, so
    // the label stays idle.
    label->setStopWatchTime(0);
    label->setStopWatchTime(-5);
    EXPECT_EQ(label->textSets, sets) << "no refresh";
    EXPECT_FALSE(label->hasStart());

    label->setStopWatchTime(90);
    EXPECT_EQ(textOf(*label), "00:01:30");
    advance(60);
    label->start();
    EXPECT_EQ(textOf(*label), "00:01:30") << "counts on from 90 s, not from 150 s";
    // 90 + 5.05 s, with the minute spent waiting before start left out.
    advance(5.05);
    EXPECT_EQ(textOf(*label), "00:01:35");

    // While counting: the text continues from the new value, but a pause instant is recorded.
    label->setStopWatchTime(30);
    EXPECT_TRUE(label->counting());
    advance(2.5);
    EXPECT_EQ(textOf(*label), "00:00:32");
    EXPECT_NEAR(label->getTimeCounted(), 30, 1e-6);
    label->start();
    EXPECT_EQ(textOf(*label), "00:00:30") << "start puts the count back to the set value";

    // The label is counting, so it goes on from zero; the preset is dropped so that a later start
    // from idle does not begin at 90 s.
    label->reset();
    EXPECT_EQ(label->userValue(), 0) << "reset drops the preset";
    EXPECT_EQ(textOf(*label), "00:00:00");
    label->pause();

    // setCountDownTime on a stopwatch stores the preset its next start from Idle begins at.
    auto other = ProbeLabel::make(TempoLabelTypeStopWatch);
    other->setCountDownTime(45);
    // An idle stopwatch shows zero; the stored 45 s appear only once it starts.
    EXPECT_EQ(textOf(*other), "00:00:00");
    other->start();
    EXPECT_EQ(textOf(*other), "00:00:45");
    other->pause();
}

// The distance to the date becomes whole seconds, cut and not rounded: 90.7 gives 90 and 0.9 gives
// 0. Past dates and NaN give 0, and distances too large for a 32-bit integer stop at its maximum.
TEST_F(TimerModel, CountDownToDateTruncatesAndSaturates)
{
    struct Case {
        double ahead;
        double total;
    } cases[] = {
        {90.7, 90},  {1.2, 1},   {0.9, 0}, {-30, 0}, {1e12, std::numeric_limits<std::int32_t>::max()},
        {-1e12, 0},  {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        auto label = ProbeLabel::make(TempoLabelTypeCountDown);
        label->setCountDownToDate(NSDate::dateWithTimeIntervalSinceNow(c.ahead));
        EXPECT_EQ(label->getCountDownTime(), c.total) << c.ahead;
    }
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    label->setCountDownToDate(NSDate::dateWithTimeIntervalSinceNow(30.5));
    advance(10); // the count begins at start, so it ends later than the date
    label->start();
    // 29.95 s after start and 39.95 s after the date was set, the countdown still runs, because
    // only the truncated total of 30 s was kept and not the date.
    advance(29.95);
    EXPECT_TRUE(label->counting());
    label->pause();
}

// On a stopwatch the added time changes what has been counted; on a countdown it changes the
// total.
TEST_F(TimerModel, AddTimeCountedByTime)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    label->addTimeCountedByTime(100);
    EXPECT_FALSE(label->hasStart()) << "no start instant: nothing changes";
    EXPECT_EQ(textOf(*label), "00:00:00");

    label->start();
    advance(10.05);
    // 10.05 - 30 would be -19.95 s. The count stops at zero, so the 75 s added next give 1:15 and
    // not 0:55.
    label->addTimeCountedByTime(-30);
    EXPECT_NEAR(label->getTimeCounted(), 0, 1e-9) << "clamps at zero, not -20";
    label->addTimeCountedByTime(75);
    EXPECT_EQ(textOf(*label), "00:01:15");
    label->pause();

    auto down = ProbeLabel::make(TempoLabelTypeCountDown);
    down->setCountDownTime(60);
    int sets = down->textSets;
    down->addTimeCountedByTime(30);
    EXPECT_EQ(down->textSets, sets + 2) << "refreshes twice";
    EXPECT_EQ(down->getCountDownTime(), 90);
    EXPECT_EQ(textOf(*down), "00:01:30");
    // 90 - 1000 is held at 0; a total never goes negative.
    down->addTimeCountedByTime(-1000);
    EXPECT_EQ(down->getCountDownTime(), 0);

    // A total dropping below the counted time while counting ends inside the same call.
    down->setCountDownTime(60);
    down->start();
    advance(20.05);
    bool ended = false;
    down->setEndedBlock([&](double) { ended = true; });
    // The total falls to 60 - 45 = 15 s with 20.05 s already counted. The first of the two
    // refreshes ends the countdown, the second shows the 15 s that remain as its total.
    down->addTimeCountedByTime(-45);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(down->counting());
    EXPECT_EQ(textOf(*down), "00:00:15") << "the second refresh finds it idle, showing its total";
}

TEST_F(TimerModel, PausedStopwatchClampsAddedTimeAtItsPauseInstant)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    label->start();
    advance(10.05);
    label->pause();
    advance(60);
    label->addTimeCountedByTime(-30);
    EXPECT_NEAR(label->getTimeCounted(), 0, 1e-9);
    EXPECT_EQ(textOf(*label), "00:00:00");
    label->start();
    advance(1.05);
    EXPECT_EQ(textOf(*label), "00:00:01") << "the resumed count never goes below zero";
    label->pause();
}

TEST_F(TimerModel, RemovalFromParentStopsTicksButKeepsCounting)
{
    auto parent = UIView::initWithFrame(CGRectMake(0, 0, 320, 40));
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    std::weak_ptr<ProbeLabel> weak = label;
    parent->addSubview(label);
    label->start();
    label.reset();
    advance(1.05);
    ASSERT_FALSE(weak.expired()) << "the ticking timer keeps the label alive";
    // The temporary from lock() keeps the label alive during the call. Removal drops the parent's
    // reference and stops the timer, so the label is freed when that temporary goes.
    weak.lock()->removeFromSuperview();
    EXPECT_TRUE(weak.expired()) << "once removed and stopped, nothing holds it";

    auto kept = ProbeLabel::make(TempoLabelTypeStopWatch);
    parent->addSubview(kept);
    kept->start();
    kept->removeFromSuperview();
    const int sets = kept->textSets;
    advance(2);
    EXPECT_EQ(kept->textSets, sets);
    // Only the ticks stop: the start instant stays and time still counts. A later start makes a
    // new timer.
    EXPECT_TRUE(kept->counting());
    EXPECT_EQ(kept->timer(), nullptr);
    kept->start();
    EXPECT_NE(kept->timer(), nullptr);
    kept->pause();
}

// The end of the countdown drops the timer, the label's last owner, in the middle of the label's
// own tick. The label must stay alive until that refresh returns, or the ending block would run on
// a freed object.
TEST_F(TimerModel, LabelOwnedOnlyByItsTimerSurvivesTheEndOfItsCountdown)
{
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    std::weak_ptr<ProbeLabel> weak = label;
    label->setCountDownTime(1);
    bool ended = false;
    label->startWithEndingBlock([&](double) { ended = true; });
    label.reset();
    advance(1.05);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(weak.expired());
}

TEST_F(TimerModel, CallbacksMayDriveTheLabelFromInsideARefresh)
{
    // The ending block starts the countdown again; the reset after finish then restarts it from
    // its full total, still counting, with exactly one live timer.
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    label->setCountDownTime(2);
    label->setResetTimerAfterFinish(true);
    int ends = 0;
    label->startWithEndingBlock([&](double) {
        // Restarts only on the first end; without the test the countdown would repeat for as long
        // as the clock advanced.
        if (++ends == 1)
            label->start();
    });
    advance(2.05);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(label->counting());
    EXPECT_EQ(textOf(*label), "00:00:02");
    // The restart happened on the tick at about 2 s, so the second end falls near 4 s, within the
    // 4.05 s reached here.
    advance(2.0);
    EXPECT_EQ(ends, 2);
    EXPECT_FALSE(label->counting());
    EXPECT_EQ(label->timer(), nullptr);

    // A delegate that pauses on a tick and lets go of the label's last owner.
    auto owner = ProbeLabel::make(TempoLabelTypeStopWatch);
    std::weak_ptr<ProbeLabel> weak = owner;
    auto delegate = std::make_shared<ScriptedDelegate>();
    delegate->countingTo = [&](double t, TempoLabelType) {
        // Acts on the first tick past one second. The check on owner matters because the body
        // empties it, and a further notice would otherwise go through a null pointer.
        if (t > 1 && owner) {
            owner->pause();
            owner.reset();
        }
    };
    owner->setDelegate(delegate);
    owner->start();
    advance(1.55);
    EXPECT_TRUE(weak.expired()) << "freed once the refresh that dropped it has finished";
}

// The label does not own its delegate: once the test's pointer goes out of scope, delegate()
// returns null and refreshes use the label's own text.
TEST_F(TimerModel, DelegateThatWentAwayIsSkipped)
{
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    int calls = 0;
    {
        auto delegate = std::make_shared<ScriptedDelegate>();
        delegate->countingTo = [&](double, TempoLabelType) { ++calls; };
        delegate->customText = [&](double) { ++calls; return std::u16string(u"custom"); };
        label->setDelegate(delegate);
        label->setCountDownTime(2);
        EXPECT_EQ(textOf(*label), "custom");
    }
    EXPECT_EQ(label->delegate(), nullptr);
    const int before = calls;
    label->start();
    advance(2.05);
    EXPECT_EQ(calls, before);
    EXPECT_EQ(textOf(*label), "00:00:00");
}

TEST_F(TimerModel, InitialisersAndCoder)
{
    auto frame = CGRectMake(1, 2, 300, 40);
    auto a = TempoLabel::initWithFrameLabelAndTimerType(frame, UILabel::initWithFrame(CGRectZero), TempoLabelTypeCountDown);
    EXPECT_EQ(a->frame(), frame);
    EXPECT_EQ(a->timerType(), TempoLabelTypeCountDown);
    // A new countdown has no text until a total is set, while a stopwatch shows zero at once.
    EXPECT_FALSE(a->text());
    EXPECT_EQ(TempoLabel::initWithTimerType(TempoLabelTypeCountDown)->frame(), CGRectZero);
    // A null label is accepted, and the label then stands on its own.
    EXPECT_EQ(TempoLabel::initWithLabelAndTimerType(nullptr, TempoLabelTypeCountDown)->timerType(), TempoLabelTypeCountDown);
    EXPECT_EQ(TempoLabel::initWithLabel(nullptr)->timerType(), TempoLabelTypeStopWatch);
    auto b = TempoLabel::initWithFrame(frame);
    EXPECT_EQ(b->timerType(), TempoLabelTypeStopWatch);
    EXPECT_EQ(textOf(*b), "00:00:00");
    EXPECT_EQ(b->timeFormat(), u"HH:mm:ss");
    EXPECT_EQ(b->textRange(), NSMakeRange(0, 0));
    EXPECT_FALSE(b->counting() || b->resetTimerAfterFinish() || b->shouldCountBeyondHHLimit());
    EXPECT_EQ(b->dateFormatter()->locale()->localeIdentifier(), "en_GB");
    // A fixed zone matters because a count is formatted like a time of day: a local offset would
    // be added to the hours shown.
    EXPECT_EQ(b->dateFormatter()->timeZone()->name(), "GMT");
    EXPECT_EQ(b->dateFormatter()->dateFormat(), u"HH:mm:ss");

    auto decoded = TempoLabel::initWithCoder(NSCoder(nlohmann::json{{"frame", {0, 0, 200, 30}}, {"text", "archived"}}));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->frame(), CGRectMake(0, 0, 200, 30));
    EXPECT_EQ(textOf(*decoded), "00:00:00") << "setup refreshes over the archived text";
    // A frame that is not a rectangle makes decoding fail with null instead of yielding a label
    // with a default frame.
    EXPECT_EQ(TempoLabel::initWithCoder(NSCoder(nlohmann::json{{"frame", "wide"}})), nullptr);
}

// A refresh treats any type other than stopwatch as a countdown, whereas the total, the time left
// and added time require the countdown type itself. So 30 s are shown, both getters return 0, and
// adding 10 s leaves the stored value at 30.
TEST_F(TimerModel, NonZeroUnknownTypeRefreshesLikeACountdownButReportsNothing)
{
    auto label = ProbeLabel::make(static_cast<TempoLabelType>(7));
    label->setCountDownTime(30);
    EXPECT_EQ(textOf(*label), "00:00:30");
    EXPECT_EQ(label->getCountDownTime(), 0);
    EXPECT_EQ(label->getTimeRemaining(), 0);
    label->addTimeCountedByTime(10);
    EXPECT_EQ(label->userValue(), 30);
}

// The five properties another thread may read, read there while the label's own thread changes
// them: it switches type, starts with a new ending block, ticks, ends countdowns (which drops the
// timer and may reset), pauses and resets. Under ThreadSanitizer any unguarded access is a failure.
TEST_F(TimerModel, AtomicPropertiesReadFromAnotherThread)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    std::atomic<bool> done{false};
    // Counts type values that are neither of the two ever written.
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const TempoLabelType type = label->timerType();
            if (type != TempoLabelTypeStopWatch && type != TempoLabelTypeCountDown)
                ++torn;
            (void)label->counting();
            (void)label->resetTimerAfterFinish();
            // Holds its own reference, so the timer outlives this check even if the label's thread
            // drops it in between.
            if (auto timer = label->timer())
                (void)timer->isValid();
            (void)static_cast<bool>(label->endedBlock());
        }
    });
    int endings = 0;
    for (int i = 0; i < 200; ++i) {
        const bool countdown = i % 2 == 1;
        label->setTimerType(countdown ? TempoLabelTypeCountDown : TempoLabelTypeStopWatch);
        // True for i = 1, 5, 9 and so on, which is every second countdown, so ends with and
        // without a reset both occur.
        label->setResetTimerAfterFinish(i % 4 == 1);
        if (countdown)
            label->setCountDownTime(0.1);
        label->startWithEndingBlock([&endings](double) { ++endings; });
        advance(0.35); // three ticks: a countdown of 0.1 s has ended by the second
        // Pause comes first because reset on a counting label keeps it counting; together they
        // leave it idle for the next round.
        label->pause();
        label->reset();
    }
    // The reader loops until this is set, so it must come before join; after join the torn count
    // is final.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(endings, 100); // every countdown ended once, on the label's thread
}

// The one test on the real clock: the run loop ticks at the chosen interval (generous bounds).
TEST(TempoLabelRealTime, RunLoopTicksAtTheChosenInterval)
{
    // A plain test without the fixture, so no manual clock is installed and the run loop waits in
    // real time.
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    label->setTimeFormat(u"HH:mm:ss.SS");
    label->start();
    const int before = label->textSets;
    NSRunLoop::currentRunLoop()->runUntilDate(NSDate::dateWithTimeIntervalSinceNow(0.5));
    // Half a second at 0.01 s gives about 50 ticks, and the upper bound leaves a small margin
    // above that.
    const int ticks = label->textSets - before;
    EXPECT_GE(ticks, 10); // late ticks are skipped, so a busy machine sees fewer
    EXPECT_LE(ticks, 55);
    EXPECT_NEAR(label->getTimeCounted(), 0.5, 0.25);
    label->pause();
}

} // namespace
