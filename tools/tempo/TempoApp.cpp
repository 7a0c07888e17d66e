#include "TempoApp.h"

#include "TerminalLine.h"

#include "foundation/NSStandardStreams.h"
#include "foundation/NSString.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr double kStep = 10.0; // seconds added or taken by + and -
constexpr char kBold[] = "\033[1m";
constexpr char kPlain[] = "\033[0m";

// 128 + SIGPIPE, the status a pipeline expects of a writer whose reader went away.
constexpr int kOutputGone = 141;

// 0, or the errno of a write that lost the output for good (a reader that went away, a full
// disk, a closed descriptor, a terminal hung up).
int writeAll(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0; // a full non-blocking output: this line is skipped, the next one tried
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// `values` sorted.
double percentile(const std::vector<double>& values, double p)
{
    if (values.empty())
        return 0;
    const std::size_t at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

} // namespace

TempoApp::TempoApp(PassKey<TempoApp>, TempoOptions options, bool interactive)
    : options_(std::move(options)), interactive_(interactive), loop_(NSRunLoop::currentRunLoop())
{
}

std::shared_ptr<TempoApp> TempoApp::initWithOptions(TempoOptions options, bool interactive)
{
    return std::make_shared<TempoApp>(PassKey<TempoApp>{}, std::move(options), interactive);
}

void TempoApp::launch()
{
    wallStart_ = NSDate::date().timeIntervalSince1970();
    const bool countdown = options_.countdown || options_.countdownTo;
    label_ = TerminalLabel::initWithTimerType(countdown ? TempoLabelTypeCountDown : TempoLabelTypeStopWatch, [this] { draw(); });
    label_->setDelegate(std::static_pointer_cast<TempoLabelDelegate>(shared_from_this()));
    label_->setResetTimerAfterFinish(options_.resetAfterFinish);
    if (options_.templateText) {
        label_->setText(*options_.templateText);
        label_->setTextRange(*options_.range);
        if (options_.highlight)
            label_->setAttributedDictionaryForTextInRange(NSAttributeDictionary{{NSFontAttributeName, "Sans Bold 17"}});
    }
    if (!options_.format.empty())
        label_->setTimeFormat(options_.format);
    if (options_.beyond24)
        label_->setShouldCountBeyondHHLimit(true);
    if (options_.countdown)
        label_->setCountDownTime(*options_.countdown);
    else if (options_.countdownTo)
        label_->setCountDownToDate(*options_.countdownTo);
    label_->setEndedBlock([this](double) {
        finished_ = true;
        draw(); // the text was set before the end was known: the state changes now
        if (!interactive_)
            quit(0); // the reset that may follow still runs, and is printed, before the loop ends
    });
    if (interactive_)
        if (int err = writeAll("space start/pause · r reset · + / - ten seconds · q quit\n"))
            outputLost(err);
    launched_ = true; // the set-up above is not shown step by step
    draw();
    if (!interactive_)
        toggle();
}

void TempoApp::toggle()
{
    if (label_->counting()) {
        label_->pause();
        return;
    }
    if (cancelPendingStart())
        return; // paused before the count began: ready again
    finished_ = false;
    // A countdown to a date takes its total when it first starts. The label counts whole seconds,
    // so a date 90.7 s away is a count of 90: begun 0.7 s from now, it ends on the date. Until
    // then the total stands.
    if (options_.countdownTo && label_->getTimeCounted() == 0) {
        label_->setCountDownToDate(*options_.countdownTo);
        const double lead = options_.countdownTo->timeIntervalSinceNow() - label_->getCountDownTime();
        if (lead > 0 && lead < 1) { // not a total the label cut short at its largest count
            pendingStart_ = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(lead, false, [this](NSTimer&) {
                pendingStart_.reset();
                label_->start();
            });
            return;
        }
    }
    label_->start();
}

bool TempoApp::cancelPendingStart()
{
    if (!pendingStart_)
        return false;
    pendingStart_->invalidate();
    pendingStart_.reset();
    return true;
}

void TempoApp::handleKey(char key)
{
    switch (key) {
    case ' ':
        toggle();
        break;
    case 'r':
    case 'R':
        finished_ = false;
        cancelPendingStart();
        label_->reset();
        break;
    case '+':
    case '=':
        label_->addTimeCountedByTime(kStep);
        break;
    case '-':
    case '_':
        label_->addTimeCountedByTime(-kStep);
        break;
    case 'q':
    case 'Q':
        quit(0);
        break;
    default:
        return;
    }
    draw(); // the state may have changed without a refresh (pause)
}

void TempoApp::quit(int status)
{
    if (status_ == 0) // the first reason to end is the one given, a lost output included
        status_ = status;
    loop_->stop();
}

void TempoApp::outputLost(int err)
{
    // A reader that went away ends a pipeline's writer quietly; any other loss is news.
    if (err != EPIPE && status_ == 0)
        std::fprintf(stderr, "tempo: cannot write to standard output: %s\n", NSStandardStreams::reasonForError(err).c_str());
    quit(err == EPIPE ? kOutputGone : NSStandardStreams::kExitIOError);
}

std::string TempoApp::stateName() const
{
    if (label_->counting() || pendingStart_)
        return "counting";
    if (finished_)
        return "finished";
    return label_->getTimeCounted() > 0 ? "paused" : "ready";
}

std::string TempoApp::renderedText(std::size_t from, std::size_t to) const
{
    const std::u16string text = label_->text().value_or(u"");
    to = std::min(to, text.size());
    from = std::min(from, to);
    if (!interactive_ || !options_.highlight) // plain text: no attribute runs to look at
        return NSString::toUTF8(text.substr(from, to - from));
    auto attributed = label_->attributedText();
    if (!attributed)
        return {};
    std::string out;
    for (const auto& run : attributed->runs()) {
        const std::size_t a = std::max<std::size_t>(run.range.location, from);
        const std::size_t b = std::min<std::size_t>(run.range.location + run.range.length, to);
        if (a >= b)
            continue;
        const std::string part = NSString::toUTF8(attributed->string().substr(a, b - a));
        out += run.attributes.contains(NSFontAttributeName) ? kBold + part + kPlain : part;
    }
    return out;
}

void TempoApp::draw()
{
    if (!launched_)
        return;
    std::string line;
    if (interactive_) {
        // One line that never wraps, or the carriage return would redraw only its last part.
        const std::u16string text = label_->text().value_or(u"");
        const std::string status = "   [" + stateName() + "]";
        const std::size_t room = columns_ > 1 ? static_cast<std::size_t>(columns_ - 1) : SIZE_MAX;
        const std::size_t width = TerminalLine::columns(text);
        if (width <= room && status.size() <= room - width) {
            line = renderedText(0, text.size()) + status;
        } else {
            // A template narrower than the line is cut around the time, which stays whole.
            std::size_t keepFrom = 0, keepTo = text.size();
            if (options_.range && !options_.beyond24) { // the hours rule shows the time alone
                keepFrom = options_.range->location;
                keepTo = options_.range->location + options_.range->length;
            }
            const TerminalLine::Cut cut = TerminalLine::fit(text, keepFrom, keepTo, room);
            line = (cut.cutBefore ? "…" : "") + renderedText(cut.from, cut.to) + (cut.cutAfter ? "…" : "");
        }
        line = "\r" + line + "\033[K";
    } else {
        // A line a tick: written from the label's text without the copies on the way.
        if (const std::optional<std::u16string>& text = label_->text())
            line = NSString::toUTF8(*text);
        line += '\n';
    }
    if (line == lastDrawn_)
        return;
    lastDrawn_ = std::move(line);
    if (int err = writeAll(lastDrawn_))
        outputLost(err); // nobody can see the count any more
}

void TempoApp::setColumns(int columns)
{
    columns_ = columns;
    redraw();
}

void TempoApp::redraw()
{
    lastDrawn_.clear();
    draw();
}

void TempoApp::shutdown()
{
    if (!label_)
        return;
    cancelPendingStart();
    label_->pause();
    label_.reset();
}

void TempoApp::finishOutput()
{
    if (interactive_)
        writeAll("\n");
}

void TempoApp::timerLabelCountingToTimertype(TempoLabel& timerLabel, double, TempoLabelType)
{
    if (!options_.stats)
        return;
    auto timer = timerLabel.timer();
    if (!timer)
        return;
    // A tick from the run loop moves the timer's next deadline on by an interval; the immediate
    // refresh in start() and the setters' refreshes leave it where it was. The deadline is read as
    // the run loop keeps it, so the measuring reads no clock of its own each tick.
    const double deadline = timer->deadline();
    if (deadline - lastDeadline_ > timer->timeInterval() / 2) {
        if (lastDeadline_ >= 0)
            lateness_.push_back(timer->lastFireLateness());
        lastDeadline_ = deadline;
    }
}

std::string TempoApp::statsJSON() const
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double wall = NSDate::date().timeIntervalSince1970() - wallStart_;
    std::vector<double> lateness = lateness_;
    std::sort(lateness.begin(), lateness.end());
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "{\"ticks\": %zu, \"wall_s\": %.3f, \"cpu_s\": %.4f, \"cpu_percent\": %.3f, "
                  "\"lateness_p50_ms\": %.3f, \"lateness_p99_ms\": %.3f, \"lateness_max_ms\": %.3f, \"max_rss_kb\": %ld}\n",
                  lateness.size(), wall, cpu, wall > 0 ? 100.0 * cpu / wall : 0.0, 1e3 * percentile(lateness, 0.5),
                  1e3 * percentile(lateness, 0.99), 1e3 * percentile(lateness, 1.0), usage.ru_maxrss);
    return buffer;
}
