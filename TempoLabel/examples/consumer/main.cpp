// Drives a countdown through ninety seconds of manual-clock time and prints what it showed.
#include <TempoLabel/TempoLabel.h>

#include <foundation/NSString.h>
#include <testing/NSManualClock.h>

#include <cstdio>

struct Printer : TempoLabelDelegate {
    void timerLabelFinshedCountDownTimerWithTime(TempoLabel&, double total) override { std::printf("finished %.0f\n", total); }
};

int main()
{
    NSManualClock::Scope clock;
    // The label holds its delegate weakly, so this pointer must stay alive for the finish notice
    // to arrive.
    auto printer = std::make_shared<Printer>();
    auto label = TempoLabel::initWithTimerType(TempoLabelTypeCountDown);
    label->setDelegate(printer);
    label->setCountDownTime(90);
    label->start();
    // 90 - 30.55 leaves 59.45, shown as 00:00:59.
    clock.advance(30.55);
    std::printf("%s\n", NSString::toUTF8(*label->text()).c_str());
    // At 90.55 s the total is passed, so the text is 00:00:00 and counting() is false.
    clock.advance(60);
    std::printf("%s\n", NSString::toUTF8(*label->text()).c_str());
    return label->counting() ? 1 : 0;
}
