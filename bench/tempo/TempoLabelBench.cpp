// The refresh of a counting label against a bare ICU format of the same pattern and instant,
// and the heap over many refreshes. bench/tempo/compare.sh turns these into ratios.
#include "TempoLabel/TempoLabel.h"

#include "foundation/NSString.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unicode/calendar.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>

namespace {

// The sum is 3600 + 120 + 5.5, so the hour, minute, second and fraction fields all have something
// other than zero to print.
constexpr double kInstant = 3725.5; // seconds since the epoch: 01:02:05.50

enum class Variant { Plain, Beyond24, TextRange, Attributed };

struct Pattern {
    const char16_t* pattern;
    Variant variant;
};

const Pattern kPatterns[] = {
    {u"HH:mm:ss", Variant::Plain},      {u"HH:mm:ss.SS", Variant::Plain},    {u"HH:mm:ss", Variant::Beyond24},
    {u"HH:mm:ss.SS", Variant::Beyond24}, {u"HH:mm:ss", Variant::TextRange}, {u"HH:mm:ss", Variant::Attributed},
};

std::unique_ptr<icu::SimpleDateFormat> icuFormatter(const char16_t* pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern), icu::Locale("en_GB"), status);
    // The formatter takes ownership of the zone. Fixing it to GMT makes the instant read 01:02:05
    // whatever zone the machine is in.
    format->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
    return format;
}

std::shared_ptr<TempoLabel> countingLabel(const Pattern& p)
{
    auto label = TempoLabel::initWithTimerType(TempoLabelTypeStopWatch);
    label->setTimeFormat(p.pattern);
    if (p.variant == Variant::Beyond24)
        label->setShouldCountBeyondHHLimit(true);
    // The attributed case needs a text range too, so it shares this branch and adds its font
    // afterwards.
    if (p.variant == Variant::TextRange || p.variant == Variant::Attributed) {
        const std::u16string time = label->dateFormatter()->stringFromDate(NSDate::dateWithTimeIntervalSince1970(0));
        label->setText(u"Lap time " + time + u" so far");
        // "Lap time " is 9 UTF-16 units long, so the range starts exactly at the time; a time of 8
        // units covers units 9 to 16.
        label->setTextRange(NSMakeRange(9, time.size()));
    }
    if (p.variant == Variant::Attributed)
        label->setAttributedDictionaryForTextInRange(NSAttributeDictionary{{NSFontAttributeName, "Sans Bold 17"}});
    label->setStopWatchTime(kInstant);
    label->start();
    return label;
}

// The plain ICU call: what formatting one instant costs without the label.
void BM_IcuFormat(benchmark::State& state)
{
    const Pattern& p = kPatterns[state.range(0)];
    auto format = icuFormatter(p.pattern);
    icu::UnicodeString out;
    for (auto _ : state) {
        // format() appends to the string, so without this it would grow with each pass.
        out.remove();
        // ICU counts dates in milliseconds: 3725.5 becomes 3725500.
        format->format(kInstant * 1000.0, out);
        benchmark::DoNotOptimize(out.getBuffer());
    }
}

void BM_LabelRefresh(benchmark::State& state)
{
    const Pattern& p = kPatterns[state.range(0)];
    auto label = countingLabel(p);
    for (auto _ : state) {
        label->updateLabel();
        benchmark::DoNotOptimize(label->text());
    }
    label->pause();
}

void patternArgs(benchmark::internal::Benchmark* b)
{
    // Both benchmarks take the same indices, so case 3 of one is to be set against case 3 of the
    // other. Cases 0, 2, 4 and 5 share a pattern and differ only in the label.
    for (int i = 0; i < static_cast<int>(std::size(kPatterns)); ++i)
        b->Arg(i);
    b->ArgName("case");
}

BENCHMARK(BM_IcuFormat)->Apply(patternArgs);
BENCHMARK(BM_LabelRefresh)->Apply(patternArgs);

// Heap in use after 100,000 refreshes of each kind, less the heap before them (after warming up).
void BM_HeapGrowthOver100kRefreshes(benchmark::State& state)
{
    double growth = 0;
    for (auto _ : state) {
        std::vector<std::shared_ptr<TempoLabel>> labels;
        for (const Pattern& p : kPatterns)
            labels.push_back(countingLabel(p));
        // The warm-up lets whatever is allocated on first use settle before the first reading.
        for (auto& label : labels)
            for (int i = 0; i < 1000; ++i)
                label->updateLabel();
        const auto before = mallinfo2().uordblks;
        for (auto& label : labels)
            for (int i = 0; i < 100'000; ++i)
                label->updateLabel();
        const auto after = mallinfo2().uordblks;
        // The readings are unsigned; converting each before subtracting lets a heap that shrank
        // give a negative figure instead of wrapping round.
        growth = static_cast<double>(after) - static_cast<double>(before);
        for (auto& label : labels)
            label->pause();
    }
    state.counters["heap_growth_bytes"] = growth;
}
// One pass already makes 606,000 refreshes over the six labels, warm-up included, so the library
// is not left to choose the count.
BENCHMARK(BM_HeapGrowthOver100kRefreshes)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
