/*
 * Pins down the text a label shows for a known count. A test fixes the count by presetting it or
 * by starting the label and advancing the fixture's manual clock, triggers a refresh, and reads
 * the result back through textOf. Most setters refresh by themselves, but ticks come only at
 * intervals, so a test that needs the exact instant calls updateLabel first. Several sources
 * compete for the text: a delegate's plain answer, its attributed answer, the rule for hours past
 * 24, the text range, and the bare formatted time.
 */
#include "TempoLabelFixture.h"

#include "foundation/NSMutableAttributedString.h"

namespace {

using TimerDisplay = TempoLabelTest;

// Each row is shown twice, first as a time of day and then with hours counted on past 24. 90061 s
// is one day plus 1 h 1 min 1 s, so the hour field reads 01 and then 25. 360000 s is exactly 100
// h, which wraps to 04 because 100 - 4 * 24 = 4. Patterns without an hour field read the same both
// ways.
TEST_F(TimerDisplay, WorkedExamples)
{
    // The time is in seconds; plain is the text with the hour rule off, beyond the text with it
    // on. The rule pads to at least two digits even for a single H, so 3725.5 s under H:mm:ss goes
    // from 1:02:05 to 01:02:05.
    struct Case {
        const char16_t* format;
        double time;
        const char* plain;
        const char* beyond;
    } cases[] = {
        {u"HH:mm:ss", 3725.5, "01:02:05", "01:02:05"},
        {u"H:mm:ss", 3725.5, "1:02:05", "01:02:05"},
        {u"HH:mm:ss.SS", 3725.5, "01:02:05.50", "01:02:05.50"},
        {u"mm:ss", 3725.5, "02:05", "02:05"},
        {u"HH:mm:ss", 90061, "01:01:01", "25:01:01"},
        {u"HH:mm:ss", 90000, "01:00:00", "25:00:00"},
        {u"HH:mm:ss", 360000, "04:00:00", "100:00:00"},
        {u"H:mm:ss", 360000, "4:00:00", "100:00:00"},
        {u"mm:ss", 360000 + 61, "01:01", "01:01"},
        {u"HH:mm:ss", 0.999, "00:00:00", "00:00:00"},
        {u"ss.SS", 0.999, "00.99", "00.99"},
        // Replacement knows nothing of quoting: the quoted H is an hour field as well.
        {u"'H' HH", 90000, "H 01", "25 25"},
        // A placeholder formed by the formatter's output, quotes and all, takes the hours too.
        {u"'!!!'*:mm", 3725.5, "!!!*:02", "01:02"},
    };
    for (const Case& c : cases) {
        // A new label for each row, since the hour rule switched on below would otherwise carry
        // over into the next row's plain check.
        auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
        label->setStopWatchTime(c.time);
        label->setTimeFormat(c.format);
        EXPECT_EQ(textOf(*label), c.plain) << NSString::toUTF8(c.format) << " at " << c.time;
        // The setter refreshes at once, so the text can be read without a call to updateLabel.
        label->setShouldCountBeyondHHLimit(true);
        EXPECT_EQ(textOf(*label), c.beyond) << NSString::toUTF8(c.format) << " at " << c.time << " beyond 24 h";
        EXPECT_EQ(label->dateFormatter()->dateFormat(), c.format) << "the pattern is restored after each refresh";
    }
}

// The remaining time is cut to the format's smallest unit for display but reaches the delegate
// whole: 7200 - 1800.25 = 5399.75 s shows as 01:29:59, while the delegate is asked about 5399.75.
TEST_F(TimerDisplay, CountdownExamplesAndTheTimeAskedForCustomText)
{
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    label->setCountDownTime(7200);
    label->start();
    advance(1800.25);
    // The last tick came at about 1800.2 s; this refresh takes the count at the exact clock time.
    label->updateLabel();
    EXPECT_EQ(textOf(*label), "01:29:59");
    auto delegate = std::make_shared<ScriptedDelegate>();
    double asked = -1;
    delegate->customText = [&](double t) { asked = t; return std::u16string(); };
    label->setDelegate(delegate);
    label->updateLabel();
    EXPECT_NEAR(asked, 5399.75, 1e-5);
    EXPECT_EQ(textOf(*label), "01:29:59") << "an empty answer shows the bare formatted time";
    // Stops the ticking, so the advance below drives only the second label.
    label->pause();

    auto fast = ProbeLabel::make(TempoLabelTypeCountDown);
    fast->setTimeFormat(u"HH:mm:ss.SS");
    fast->setCountDownTime(10);
    fast->start();
    // 10 - 2.345 leaves 7.655 s, shown as 07.65 because hundredths are truncated, not rounded.
    advance(2.345);
    fast->updateLabel();
    EXPECT_EQ(textOf(*fast), "00:00:07.65");
    fast->pause();
}

TEST_F(TimerDisplay, LastRefreshOfACountdownShowsZeroWithOrWithoutTheHourRule)
{
    for (bool beyond : {false, true}) {
        // The third total is two days and five seconds, so an hour rule working from anything but
        // the time left would show 48 hours at the end.
        for (double total : {5.0, 59.0, 86400.0 * 2 + 5}) {
            auto label = ProbeLabel::make(TempoLabelTypeCountDown);
            label->setShouldCountBeyondHHLimit(beyond);
            // For a total of 5 the preset below is 0, so nothing is counted in advance and all
            // five seconds tick.
            label->setCountDownTime(total);
            std::string atEnd;
            // Counted all but the last five seconds already, so the test need not tick through days.
            label->setStopWatchTime(total - 5);
            // The block runs after the final refresh and before the label is used for anything
            // else, so the text captured here is the last one of the countdown.
            label->startWithEndingBlock([&](double) { atEnd = textOf(*label); });
            advance(5.05);
            EXPECT_EQ(atEnd, "00:00:00") << total << (beyond ? " beyond" : "");
        }
    }
    // Asked for custom text on the final refresh, the delegate gets 0, never a negative time.
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    label->setCountDownTime(1);
    auto delegate = std::make_shared<ScriptedDelegate>();
    std::vector<double> asked;
    delegate->customText = [&](double t) { asked.push_back(t); return std::u16string(u"x"); };
    label->setDelegate(delegate);
    label->start();
    advance(1.05);
    // An assertion rather than an expectation, because back() on an empty vector is undefined.
    ASSERT_FALSE(asked.empty());
    // Compared exactly: the final tick may land slightly past 1 s, and an unclamped remainder
    // would then be just below zero.
    EXPECT_EQ(asked.back(), 0.0);
    for (double t : asked)
        EXPECT_GE(t, 0.0);
}

TEST_F(TimerDisplay, TimeFormatDefaultAndEmptyFormat)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    EXPECT_EQ(label->timeFormat(), u"HH:mm:ss");
    // Setting the empty format must still cost exactly one text set, measured from here.
    const int sets = label->textSets;
    label->setTimeFormat(u"");
    EXPECT_EQ(label->timeFormat(), u"HH:mm:ss");
    EXPECT_EQ(label->textSets, sets + 1) << "still refreshes";
    label->setTimeFormat(u"mm:ss");
    EXPECT_EQ(label->dateFormatter()->dateFormat(), u"mm:ss");
    EXPECT_EQ(textOf(*label), "00:00");

    // A formatter handed in is stored unchanged: its own zone and pattern are used.
    auto own = NSDateFormatter::init();
    // The zone shifts what is shown: a count of 0 s read one hour ahead of GMT is 01:00. The
    // formatter's HH:mm also replaces the mm:ss set above.
    own->setTimeZone(NSTimeZone::timeZoneForSecondsFromGMT(3600));
    own->setDateFormat(u"HH:mm");
    label->setDateFormatter(own);
    label->updateLabel();
    EXPECT_EQ(textOf(*label), "01:00");
}

// Works down the order of precedence one source at a time: plain delegate text, attributed
// delegate text, the hour rule, then the range.
TEST_F(TimerDisplay, CustomTextPrecedence)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    label->setText(u"Lap 00:00:00");
    // "Lap " takes units 0 to 3, so the eight characters of the time start at 4.
    label->setTextRange(NSMakeRange(4, 8));
    label->setStopWatchTime(90000);
    EXPECT_EQ(textOf(*label), "Lap 01:00:00");

    auto delegate = std::make_shared<ScriptedDelegate>();
    int attributedAsks = 0;
    delegate->customAttributedText = [&](double) {
        ++attributedAsks;
        return NSAttributedString::initWithStringAttributes(u"styled", {{NSFontAttributeName, "Sans Bold 12"}});
    };
    label->setDelegate(delegate);
    label->updateLabel();
    EXPECT_EQ(textOf(*label), "styled");
    EXPECT_EQ(label->attributedText()->attributesAtIndex(0).at(NSFontAttributeName), "Sans Bold 12");

    std::u16string answer = u"plain";
    double asked = -1;
    delegate->customText = [&](double t) { asked = t; return answer; };
    // Cleared because the earlier refresh already asked once; only questions asked from here on
    // matter.
    attributedAsks = 0;
    label->updateLabel();
    EXPECT_EQ(textOf(*label), "plain");
    // The delegate gets the full 25 hours in seconds, not the figure wrapped to one day.
    EXPECT_EQ(asked, 90000);
    EXPECT_EQ(attributedAsks, 0) << "plain text wins over the attributed operation";

    // An empty answer: the bare formatted time, ignoring the hour rule and the range.
    answer.clear();
    label->setShouldCountBeyondHHLimit(true);
    EXPECT_EQ(textOf(*label), "01:00:00");
    EXPECT_EQ(attributedAsks, 0);

    // With no body, the scripted delegate reports the plain operation as not implemented, which
    // lets the attributed one be asked. Its null answer, like an empty string, falls back to the
    // bare time.
    delegate->customText = nullptr;
    delegate->customAttributedText = [](double) { return std::shared_ptr<const NSAttributedString>(); };
    label->updateLabel();
    EXPECT_EQ(textOf(*label), "01:00:00");

    // Without a delegate the hour rule wins over the range, which is then ignored.
    label->setDelegate({});
    // Puts a text back that the range would fit, so the missing "Lap" below is due to the hour
    // rule, which is still on.
    label->setText(u"Lap 00:00:00");
    label->updateLabel();
    EXPECT_EQ(textOf(*label), "25:00:00");
}

TEST_F(TimerDisplay, TextRange)
{
    auto label = ProbeLabel::make(TempoLabelTypeCountDown);
    label->setText(u"Ends in 00:00:00 min");
    // The range is applied to the label's current text on each refresh, so the text set above
    // serves as the template and must already hold room for the time.
    label->setTextRange(NSMakeRange(8, 8));
    label->setCountDownTime(90);
    EXPECT_EQ(textOf(*label), "Ends in 00:01:30 min");

    // With attributes: only the time carries them; the rest is rebuilt plain on every refresh.
    const NSAttributeDictionary bold{{NSFontAttributeName, "Sans Bold 17"}};
    label->setAttributedDictionaryForTextInRange(bold);
    label->setCountDownTime(75);
    EXPECT_EQ(textOf(*label), "Ends in 00:01:15 min");
    const auto& runs = label->attributedText()->runs();
    // Three runs: the eight units before the time, the time, and " min" after it.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].range, NSMakeRange(8, 8));
    EXPECT_EQ(runs[1].attributes, bold);
    EXPECT_TRUE(runs[0].attributes.empty());
    EXPECT_TRUE(runs[2].attributes.empty());
    // Without a dictionary the refresh goes back to replacing plain text.
    label->setAttributedDictionaryForTextInRange(std::nullopt);

    // A range longer than the formatted time shifts the text after it on every refresh.
    label->setTextRange(NSMakeRange(8, 9));
    label->setCountDownTime(90);
    EXPECT_EQ(textOf(*label), "Ends in 00:01:30min");
    label->updateLabel();
    EXPECT_EQ(textOf(*label), "Ends in 00:01:30in");
}

// A range must lie wholly inside the current text to be used. "short" has five units: (3, 8) runs
// past the end and (6, 1) starts beyond it. In the last two, location plus length wraps round to
// 1, so a plain check of that sum would let them through.
TEST_F(TimerDisplay, TextRangeOutsideTheTextOrWithoutTextLeavesItUnchanged)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    label->setText(u"short");
    for (NSRange range : {NSMakeRange(3, 8), NSMakeRange(6, 1), NSMakeRange(UINT64_MAX, 2), NSMakeRange(2, UINT64_MAX)}) {
        for (bool attributed : {false, true}) {
            label->setTextRange(range);
            // An empty dictionary still selects the attributed path, unlike no dictionary, so both
            // paths meet every bad range.
            label->setAttributedDictionaryForTextInRange(attributed ? std::optional(NSAttributeDictionary{}) : std::nullopt);
            label->updateLabel();
            EXPECT_EQ(textOf(*label), "short");
        }
    }
    label->setText(std::nullopt);
    label->setTextRange(NSMakeRange(0, 8));
    label->updateLabel();
    EXPECT_EQ(textOf(*label), "<none>");

    // A countdown never set has no time to put in.
    auto down = ProbeLabel::make(TempoLabelTypeCountDown);
    down->setText(u"Ends in 00:00:00");
    down->setTextRange(NSMakeRange(8, 8));
    down->updateLabel();
    EXPECT_EQ(textOf(*down), "Ends in 00:00:00");
}

TEST_F(TimerDisplay, TextRangeCountsUtf16InsideANonAsciiTemplate)
{
    // "⏱ " is one code unit plus a space; the emoji is a surrogate pair, so the time starts at 4.
    const std::u16string tmpl = u"⏱ 🎵 00:00 — Ünd";
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    label->setTimeFormat(u"mm:ss");
    label->setText(tmpl);
    // Symbol, space, two units for the emoji, space: units 0 to 4. The five characters of mm:ss
    // therefore fill 5 to 9.
    label->setTextRange(NSMakeRange(5, 5));
    label->setAttributedDictionaryForTextInRange(NSAttributeDictionary{{NSForegroundColorAttributeName, "#ff0000"}});
    // 754 s is 12 * 60 + 34.
    label->setStopWatchTime(754);
    EXPECT_EQ(textOf(*label), "⏱ 🎵 12:34 — Ünd");
    // Units 5 and 4 lie on either side of the range's start, so an offset counted in characters
    // instead of code units would show here.
    EXPECT_EQ(label->attributedText()->attributesAtIndex(5).count(NSForegroundColorAttributeName), 1u);
    EXPECT_EQ(label->attributedText()->attributesAtIndex(4).count(NSForegroundColorAttributeName), 0u);
}

TEST_F(TimerDisplay, PausedLabelShowsItsFrozenCount)
{
    auto label = ProbeLabel::make(TempoLabelTypeStopWatch);
    label->start();
    advance(3725.55);
    label->pause();
    advance(600);
    label->setTimeFormat(u"H:mm:ss");
    EXPECT_EQ(textOf(*label), "1:02:05") << "a format change while paused does not jump forward";
    std::vector<double> reported;
    auto delegate = std::make_shared<ScriptedDelegate>();
    delegate->countingTo = [&](double t, TempoLabelType) { reported.push_back(t); };
    label->setDelegate(delegate);
    // 3725.55 + 90000 = 93725.55 s, which is 26 h 2 min 5 s; the hour field wraps to 2 until the
    // hour rule is switched on.
    label->addTimeCountedByTime(90000);
    EXPECT_EQ(textOf(*label), "2:02:05");
    label->setShouldCountBeyondHHLimit(true);
    EXPECT_EQ(textOf(*label), "26:02:05") << "hours and minutes of one and the same figure";
    // One notice from adding time and one from the hour rule: a stopwatch reports its count on a
    // refresh even while paused.
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_NEAR(reported[1], 93725.55, 1e-5);

    auto down = ProbeLabel::make(TempoLabelTypeCountDown);
    down->setCountDownTime(7200);
    down->start();
    advance(1800.25);
    down->pause();
    advance(100);
    down->setShouldCountBeyondHHLimit(true);
    EXPECT_EQ(textOf(*down), "01:29:59") << "a paused countdown shows what is left, not its full total";
    // The time left is held at zero, but a refresh while paused does not end the countdown; that
    // waits for start, whose immediate refresh finds the total already used up.
    down->addTimeCountedByTime(-7000); // total 200 s, below the 1800 s counted
    EXPECT_EQ(textOf(*down), "00:00:00");
    EXPECT_FALSE(down->counting());
    bool ended = false;
    down->setEndedBlock([&](double) { ended = true; });
    down->start();
    EXPECT_TRUE(ended) << "it ends on resuming";
}

} // namespace
