// Random operation sequences against a small, separate model of the label's state table.
//
// The model keeps its own start, pause and total figures, its own picture of the repeating timer
// (ticks at origin + k * interval on the manual clock) and its own field-by-field rendering of
// the time, and predicts after every step the text, counting, the counted and remaining times and
// every notice. It works in the same double arithmetic as the clock, so even ties (a countdown
// ending exactly on a tick) come out the same way.
//
// Each sequence has a seed; a failure prints it. Replay one with TEMPO_MODEL_SEED=<seed>.
#include "TempoLabelFixture.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>
#include <sstream>

namespace {

constexpr double kWallStart = 1'700'000'000.0;
// The manual clock's wall time is this plus its monotonic time (which starts at 1000).
constexpr double kWallOffset = kWallStart - 1000.0;

// The mix matters: "SS" makes startCount choose the short tick interval, and "H" against "HH"
// takes both hour branches of render.
const std::u16string kFormats[] = {u"HH:mm:ss", u"HH:mm:ss.SS", u"H:mm:ss", u"mm:ss", u"mm:ss.SS", u"H:mm"};

// Pads to at least two digits and never cuts: 5 gives "05", 123 gives "123", which hour counts
// past a day rely on.
std::string two(long v)
{
    char b[24];
    std::snprintf(b, sizeof b, "%02ld", v);
    return b;
}

// Field by field, truncating: what the pattern shows for `seconds` since midnight of day 0.
std::string render(double seconds, const std::u16string& pattern, std::optional<std::int32_t> hours)
{
    // Flooring both the milliseconds and the day count keeps negative times inside a day: -0.5 s
    // is -500 ms in day -1, so inDay is 86,399,500 and the time reads 23:59:59. 90,000 s wraps to
    // 01:00:00.
    const double ms = std::floor(seconds * 1000.0);
    const long long inDay = static_cast<long long>(ms - std::floor(ms / 86'400'000.0) * 86'400'000.0);
    const long h = static_cast<long>(inDay / 3'600'000), m = static_cast<long>(inDay / 60'000 % 60),
               s = static_cast<long>(inDay / 1000 % 60), frac = static_cast<long>(inDay % 1000);
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        std::size_t j = i;
        while (j < pattern.size() && pattern[j] == pattern[i])
            ++j;
        const std::size_t run = j - i;
        const char c = static_cast<char>(pattern[i]);
        // A given hour count replaces the hour field only, and is padded even for a single "H".
        // Minutes and seconds still come from the wrapped time, so 90,000 s with 25 hours reads
        // 25:00:00.
        if (c == 'H' && hours)
            out += two(*hours);
        else if (c == 'H')
            out += run >= 2 ? two(h) : std::to_string(h);
        else if (c == 'm')
            out += two(m);
        else if (c == 's')
            out += two(s);
        else if (c == 'S')
            out += run == 1 ? std::to_string(frac / 100) : two(frac / 10);
        else
            out.append(run, c);
        i = j;
    }
    return out;
}

// Type 0 counts up and type 1 counts down. Operations change the fields first and then call
// refresh, which derives the text and the notices from them. Start and pause are wall times, while
// the timer origin is monotonic.
struct Model {
    int type = 0;
    double total = 0; // timeUserValue
    // No start means nothing has been counted. Start and pause together with counting off mean
    // paused. The countOff value is what a countdown's text is worked out from, while total
    // decides when it ends.
    std::optional<double> start, pause, countOff;
    bool counting = false;
    std::u16string format = u"HH:mm:ss";
    bool beyond = false, resetAfter = false, blockSet = false;
    std::optional<double> timerOrigin; // monotonic
    double interval = 0.1;
    // Ticks are counted and multiplied by the interval, so rounding does not build up as it would
    // by adding the interval each time.
    double ticks = 0;

    std::optional<std::string> text;
    std::vector<double> countingNotices, finishedNotices, blockRuns;

    // Takes the time since the pause back out: start 100, pause 130, now 150 gives 50 - 20 = 30.
    // It honours pause even while counting, as after setStopWatchTime during a run, whereas
    // refresh then follows the clock.
    double counted(double now) const
    {
        if (!start)
            return 0;
        double c = now - *start;
        if (pause)
            c -= now - *pause;
        return c;
    }
    double remaining(double now) const { return type == 1 ? total - counted(now) : 0; }

    static std::int32_t toInt32(double v)
    {
        // Converting a double beyond the int32 range is undefined, so the top is clamped. The one
        // caller passes no negative value, which is why there is no lower clamp.
        if (v >= 2147483647.0)
            return std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(v);
    }

    // The one place that predicts text and notices, for ticks and setters alike. An extra or
    // missing call shows up as a wrong number of counting notices.
    void refresh(double now)
    {
        const bool paused = !counting && start && pause;
        const double e = start ? (paused ? *pause : now) - *start : 0;
        std::optional<double> shown;
        bool ended = false;
        // A stopwatch sends a counting notice on each refresh, running or not. A countdown sends
        // one only while counting.
        if (type == 0) {
            shown = e;
            countingNotices.push_back(e);
        } else if (counting) {
            // The notice goes out before the end is checked, so the last one can be zero or
            // negative: with total 5 and 5.05 s elapsed it is about -0.05, while the text shows 0.
            countingNotices.push_back(total - e);
            if (e >= total) {
                timerOrigin.reset();
                counting = false;
                start.reset();
                pause.reset();
                shown = 0.0;
                ended = true;
            } else if (countOff) {
                // A total without countOff leaves the text empty. That happens when
                // setStopWatchTime gives a countdown its total.
                shown = *countOff - e;
            }
        } else if (countOff) {
            // While paused the value stops at zero: countOff lowered to 10 after 30 counted
            // seconds shows 0, not -20. Before any start the full countOff shows.
            shown = paused ? std::max(*countOff - e, 0.0) : *countOff;
        }
        if (!shown) {
            text.reset();
        } else if (beyond) {
            // Ending has cleared start, so remaining would return the full total here. The hour
            // field needs 0 instead.
            const double t = type == 0 ? counted(now) : (ended ? 0 : remaining(now));
            text = render(*shown, format, toInt32(std::max(t, 0.0) / 3600.0));
        } else {
            text = render(*shown, format, std::nullopt);
        }
        // The order is finished notice, then block, then reset. Counting is already off, so the
        // refresh inside reset cannot end the countdown a second time.
        if (ended) {
            finishedNotices.push_back(total);
            if (blockSet)
                blockRuns.push_back(total);
            if (resetAfter)
                reset(now);
        }
    }

    // Also covers a start during a run: the ticks get a new origin, but the counted time goes on
    // unchanged.
    void startCount(double now, double mono)
    {
        // The interval is chosen only here, so a format set during a run changes the text at once
        // but the tick rate only at the next start.
        interval = format.find(u"SS") != std::u16string::npos ? 0.01 : 0.1;
        timerOrigin = mono;
        ticks = 0;
        if (!start) {
            start = now;
            // A stopwatch with a preset total starts in the past: total 90 makes the first shown
            // value 90.
            if (type == 0 && total > 0)
                start = *start - total;
        }
        if (pause) {
            // Moves start forward by the length of the pause: start 100, pause 130, now 150 gives
            // start 120, so 30 s stay counted.
            const double c = *pause - *start;
            start = now - c;
            pause.reset();
        }
        counting = true;
        refresh(now);
    }
    void pauseCount(double now)
    {
        // A second pause must not move the pause point, or the idle time would be counted. Pausing
        // does not refresh, so no notice is expected and the text stays.
        if (!counting)
            return;
        timerOrigin.reset();
        counting = false;
        pause = now;
    }
    void reset(double now)
    {
        pause.reset();
        // Only a stopwatch loses its total; a countdown keeps its length for the next run. During
        // a run the count begins again from now and the timer keeps its origin.
        if (type == 0)
            total = 0;
        if (counting)
            start = now;
        else
            start.reset();
        refresh(now);
    }
    void setStopWatchTime(double t, double now)
    {
        const double v = t > 0 ? t : 0;
        total = v;
        // Zero, negative and NaN values store a total of 0 and stop here, leaving start, pause and
        // text as they were.
        if (!(v > 0))
            return;
        start = now - v;
        pause = now;
        refresh(now);
    }
    // Leaves start alone, so time already counted is charged to the new length: 100 set after 30
    // counted seconds shows 70. A length at or below the counted time ends a running countdown in
    // this refresh.
    void setCountDownTime(double t, double now)
    {
        total = t > 0 ? t : 0;
        countOff = total;
        refresh(now);
    }
    void setCountDownToDate(double date, double now)
    {
        const double d = date - now;
        // Clamps to the int32 range and drops the fraction: 90.5 s ahead becomes 90, while
        // anything under one second, or past, becomes 0.
        const double whole = d >= 2147483647.0 ? 2147483647.0 : d <= -2147483648.0 ? -2147483648.0 : std::trunc(d);
        total = whole < 1 ? 0 : whole;
        countOff = total;
        refresh(now);
    }
    void add(double x, double now)
    {
        if (type == 0) {
            if (start) {
                // Adding time moves start back, measured from the pause point when paused. Start
                // may not pass that reference: start 100, now 110 and x = -20 would give 120, so
                // it becomes 110 and the count is 0.
                const double reference = (!counting && pause) ? *pause : now;
                const double candidate = *start - x;
                start = reference - candidate <= 0 ? reference : candidate;
            }
        } else if (type == 1) {
            // This call refreshes as well, so a countdown that keeps running sends two counting
            // notices for one addition.
            setCountDownTime(total + x, now);
        }
        refresh(now);
    }
    // The ticks the run loop fired while the clock moved to `mono`.
    void ticksUntil(double mono)
    {
        // The origin is tested again on each pass because a refresh can end the countdown and
        // clear it. Each tick is worked out at its own time: origin 1000, interval 0.1 and mono
        // 1000.25 give ticks at 1000.1 and 1000.2.
        while (timerOrigin && *timerOrigin + (ticks + 1) * interval <= mono) {
            ticks += 1;
            refresh(kWallOffset + (*timerOrigin + ticks * interval));
        }
    }
};

struct Recorder : TempoLabelDelegate {
    std::vector<double> countingNotices, finishedNotices;
    void timerLabelCountingToTimertype(TempoLabel&, double time, TempoLabelType) override { countingNotices.push_back(time); }
    void timerLabelFinshedCountDownTimerWithTime(TempoLabel&, double time) override { finishedNotices.push_back(time); }
};

// Applies each random step to the model and to a real label, then compares them. One generator
// feeds all choices, so adding or reordering a draw changes what a seed stands for. The standard
// distributions may also differ between library implementations.
class Sequence {
public:
    explicit Sequence(std::uint64_t seed) : rng_(seed) {}

    // Runs `steps` random steps; returns false (with the failure reported) at the first mismatch.
    bool run(int steps)
    {
        NSManualClock::Scope clock(kWallStart);
        // Borrowed from the scope above, so the pointer is good only while run is active.
        clock_ = &clock.clock();
        const int type = coin(0.5) ? 0 : 1;
        auto label = ProbeLabel::make(static_cast<TempoLabelType>(type));
        auto recorder = std::make_shared<Recorder>();
        label->setDelegate(recorder);
        model_ = Model{};
        model_.type = type;
        model_.refresh(now()); // setup
        model_.countingNotices.clear(); // sent before the delegate was set
        for (int i = 0; i < steps; ++i) {
            const std::string op = step(*label, clock);
            log_.push_back(op);
            if (log_.size() > 12)
                log_.pop_front();
            if (!matches(*label, *recorder, i)) {
                label->pause();
                return false;
            }
        }
        label->pause();
        label->removeFromSuperview();
        return true;
    }

private:
    double now() const { return NSDate::date().timeIntervalSince1970(); }
    bool coin(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // Whole, half-second and arbitrary values: the whole ones make ties with ticks likely.
    double amount(double a, double b)
    {
        // For 2.3 the three cases give 2, 2.5 and 2.3. Rounding can reach 0 even when the lower
        // bound is above it, so an advance of 0 is possible.
        const double v = uniform(a, b);
        switch (pick(3)) {
        case 0: return std::round(v);
        case 1: return std::round(v * 2) / 2;
        default: return v;
        }
    }

    std::string step(ProbeLabel& label, NSManualClock::Scope& clock)
    {
        std::ostringstream op;
        // Seventeen digits are enough to read a double back exactly, so logged values can be
        // reused as they stand.
        op.precision(17);
        // Taken once, so the model acts at the instant the label sees. The clock moves only in the
        // advance step.
        const double t = now();
        switch (pick(16)) {
        case 0:
        case 1:
            op << "start";
            model_.startCount(t, clock_->monotonic());
            label.start();
            break;
        case 2:
            op << "startWithEndingBlock";
            // Must come before startCount, since a countdown of length 0 ends within the start
            // itself and runs the block. It stays set, so a later plain start is expected to run
            // the block too.
            model_.blockSet = true;
            model_.startCount(t, clock_->monotonic());
            label.startWithEndingBlock([this](double total) { labelBlockRuns_.push_back(total); });
            break;
        case 3:
            op << "pause";
            model_.pauseCount(t);
            label.pause();
            break;
        case 4:
            op << "reset";
            model_.reset(t);
            label.reset();
            break;
        case 5: {
            const double v = coin(0.2) ? -amount(0, 10) : amount(0, 200'000);
            op << "setStopWatchTime " << v;
            model_.setStopWatchTime(v, t);
            label.setStopWatchTime(v);
            break;
        }
        case 6: {
            // Half of the lengths are at most 120 s, so that countdowns often finish within a
            // sequence.
            const double v = coin(0.1) ? -amount(0, 10) : amount(0, coin(0.5) ? 120 : 200'000);
            op << "setCountDownTime " << v;
            model_.setCountDownTime(v, t);
            label.setCountDownTime(v);
            break;
        }
        case 7: {
            // Half-second offsets keep the truncation to whole seconds away from a tie.
            const double ahead = std::round(uniform(-100, 100'000)) + 0.5;
            op << "setCountDownToDate now+" << ahead;
            model_.setCountDownToDate(t + ahead, t);
            label.setCountDownToDate(NSDate::dateWithTimeIntervalSince1970(t + ahead));
            break;
        }
        case 8: {
            const double x = amount(-4000, 4000);
            op << "addTimeCountedByTime " << x;
            model_.add(x, t);
            label.addTimeCountedByTime(x);
            break;
        }
        case 9: {
            const std::u16string f = coin(0.1) ? std::u16string() : kFormats[pick(std::size(kFormats))];
            op << "setTimeFormat " << NSString::toUTF8(f);
            // An empty format leaves the old one in force, yet a refresh and its notice are still
            // expected.
            if (!f.empty())
                model_.format = f;
            model_.refresh(t);
            label.setTimeFormat(f);
            break;
        }
        case 10: {
            const bool b = coin(0.5);
            op << "setShouldCountBeyondHHLimit " << b;
            model_.beyond = b;
            model_.refresh(t);
            label.setShouldCountBeyondHHLimit(b);
            break;
        }
        case 11: {
            const bool b = coin(0.5);
            op << "setResetTimerAfterFinish " << b;
            // No refresh is expected: the flag is read only when a countdown ends.
            model_.resetAfter = b;
            label.setResetTimerAfterFinish(b);
            break;
        }
        case 12:
            if (coin(0.1)) {
                const int type = pick(2);
                op << "setTimerType " << type;
                model_.type = type;
                label.setTimerType(static_cast<TempoLabelType>(type));
                break;
            }
            [[fallthrough]];
        default: {
            // Keep the work of a step bounded: ticking time is dearer than idle time.
            const double limit = !model_.timerOrigin ? 20'000 : model_.interval < 0.05 ? 30 : 300;
            // The limits allow about 3000 ticks at either rate: 30 / 0.01 or 300 / 0.1.
            const double d = coin(0.6) ? amount(0.001, 3) : amount(0.001, limit);
            op << "advance " << d;
            clock.advance(d);
            model_.ticksUntil(clock_->monotonic());
            break;
        }
        }
        return op.str();
    }

    bool matches(ProbeLabel& label, Recorder& recorder, int index)
    {
        const double t = now();
        std::ostringstream where;
        where << "at step " << index << ", after:";
        for (const auto& op : log_)
            where << "\n    " << op;
        const std::string context = where.str();

        const std::optional<std::string> text = label.text() ? std::optional(NSString::toUTF8(*label.text())) : std::nullopt;
        // The placeholder keeps a missing text apart from an empty one.
        EXPECT_EQ(text.value_or("<none>"), model_.text.value_or("<none>")) << context;
        EXPECT_EQ(label.counting(), model_.counting) << context;
        EXPECT_EQ(label.timer() != nullptr, model_.timerOrigin.has_value()) << context;
        // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so this tolerance hides no
        // difference in how clock times were rounded.
        EXPECT_NEAR(label.getTimeCounted(), model_.counted(t), 1e-9) << context;
        EXPECT_NEAR(label.getTimeRemaining(), model_.remaining(t), 1e-9) << context;
        EXPECT_EQ(label.getCountDownTime(), model_.type == 1 ? model_.total : 0) << context;
        EXPECT_EQ(recorder.countingNotices.size(), model_.countingNotices.size()) << context;
        // A difference in length is already reported above, so only the common part is walked, up
        // to the first mismatch.
        for (std::size_t i = 0; i < std::min(recorder.countingNotices.size(), model_.countingNotices.size()); ++i) {
            if (std::abs(recorder.countingNotices[i] - model_.countingNotices[i]) > 1e-9) {
                ADD_FAILURE() << "counting notice " << i << ": " << recorder.countingNotices[i] << " vs "
                              << model_.countingNotices[i] << " " << context;
                break;
            }
        }
        EXPECT_EQ(recorder.finishedNotices, model_.finishedNotices) << context;
        EXPECT_EQ(labelBlockRuns_, model_.blockRuns) << context;
        // Counting notices are compared step by step. Finished notices and block runs pile up over
        // the whole sequence.
        recorder.countingNotices.clear();
        model_.countingNotices.clear();
        // Asks about the whole test, so a failure from an earlier sequence would also count. The
        // callers stop at the first failing one.
        return !::testing::Test::HasFailure();
    }

    std::mt19937_64 rng_;
    NSManualClock* clock_ = nullptr;
    Model model_;
    std::vector<double> labelBlockRuns_;
    std::deque<std::string> log_;
};

// A seed gives the same first steps whatever this is, so a lower value could end a replay before
// its failure.
constexpr int kSteps = 250;

#ifndef TEMPO_MODEL_EXPLORE

// The same sequences on every run, so a failure here is a change in the label, never bad luck.
TEST(TempoLabelReferenceModel, FixedSequencesMatchTheModel)
{
    // Only the given sequence runs. Text that is not a number reads as seed 0.
    if (const char* replay = std::getenv("TEMPO_MODEL_SEED")) {
        const std::uint64_t seed = std::strtoull(replay, nullptr, 10);
        EXPECT_TRUE(Sequence(seed).run(kSteps)) << "seed " << seed;
        return;
    }
    for (std::uint64_t seed = 1; seed <= 32; ++seed) {
        if (!Sequence(seed).run(kSteps)) {
            ADD_FAILURE() << "replay with TEMPO_MODEL_SEED=" << seed;
            return;
        }
    }
}

#else

// Exploration: fresh seeds for two seconds, under the "explore" label of its own.
TEST(TempoLabelReferenceModelExplore, RandomSequencesMatchTheModel)
{
    const std::uint64_t base = std::random_device{}();
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int sequences = 0;
    // The time is checked between sequences, so the last one may run past the budget.
    for (std::uint64_t seed = base; std::chrono::steady_clock::now() < budget; ++seed, ++sequences) {
        if (!Sequence(seed).run(kSteps)) {
            ADD_FAILURE() << "replay with TEMPO_MODEL_SEED=" << seed;
            return;
        }
    }
    RecordProperty("sequences", sequences);
    EXPECT_GT(sequences, 0);
}

#endif

} // namespace
