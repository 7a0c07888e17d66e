/*
 * Plugs a run loop into a GLib main context through the four callbacks of a GSource. On a turn of
 * the context, prepare registers the loop's descriptors and sets how long GLib may wait, check
 * looks for a ready descriptor or a due timer, and dispatch runs one pass. The callbacks share the
 * state in Source, which the constructor fills before it attaches the source and finalize frees.
 */
#include "extension/NSRunLoopGSource.h"

#include "foundation/NSDate.h"
#include "foundation/NSRunLoop.h"

#include <cmath>
#include <vector>

namespace {

// g_source_new hands out zeroed bytes and runs no C++ constructor, so the members that need one
// sit behind pointers. The GSource must stay first, because the callbacks cast its address to
// Source.
struct Source {
    GSource base;
    std::shared_ptr<NSRunLoop>* loop;
    std::vector<NSRunLoop::PollDescriptor>* polled;
    std::vector<gpointer>* tags;
};

GIOCondition conditionOf(short events)
{
    int condition = G_IO_ERR | G_IO_HUP;
    if (events & G_IO_IN)
        condition |= G_IO_IN;
    if (events & G_IO_OUT)
        condition |= G_IO_OUT;
    if (events & G_IO_PRI)
        condition |= G_IO_PRI;
    return GIOCondition(condition);
}

// Milliseconds until the loop's next timer; -1 for none.
int timeoutOf(NSRunLoop& loop)
{
    auto next = loop.limitDateForMode(NSDefaultRunLoopMode);
    if (!next)
        return -1;
    const double seconds = next->timeIntervalSince1970() - NSDate::date().timeIntervalSince1970();
    if (seconds <= 0)
        return 0;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and dispatch again and again before
    // the timer is due. The cap keeps a far date within a gint.
    return int(std::min(std::ceil(seconds * 1000), double(G_MAXINT)));
}

gboolean prepare(GSource* base, gint* timeout)
{
    auto* source = reinterpret_cast<Source*>(base);
    // The descriptors change as sources come and go: wait on the current ones.
    auto descriptors = (*source->loop)->pollDescriptorsForMode(NSDefaultRunLoopMode);
    auto same = [](const NSRunLoop::PollDescriptor& a, const NSRunLoop::PollDescriptor& b) { return a.fd == b.fd && a.events == b.events; };
    // Descriptors are registered again only when a number, an event set or their order has
    // changed. All old tags go first, so the tags match the polled list one for one.
    if (!std::equal(descriptors.begin(), descriptors.end(), source->polled->begin(), source->polled->end(), same)) {
        for (gpointer tag : *source->tags)
            g_source_remove_unix_fd(base, tag);
        source->tags->clear();
        for (const auto& d : descriptors)
            source->tags->push_back(g_source_add_unix_fd(base, d.fd, conditionOf(d.events)));
        *source->polled = std::move(descriptors);
    }
    *timeout = timeoutOf(**source->loop);
    return *timeout == 0;
}

gboolean check(GSource* base)
{
    auto* source = reinterpret_cast<Source*>(base);
    for (gpointer tag : *source->tags)
        if (g_source_query_unix_fd(base, tag) != 0)
            return TRUE;
    // The wait may have ended because the timer came due, so the time left is measured afresh.
    return timeoutOf(**source->loop) == 0;
}

gboolean dispatch(GSource* base, GSourceFunc, gpointer)
{
    auto* source = reinterpret_cast<Source*>(base);
    // A pass whose limit is now handles what is ready and never waits: GLib did the waiting.
    (*source->loop)->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::date());
    return G_SOURCE_CONTINUE;
}

void finalize(GSource* base)
{
    auto* source = reinterpret_cast<Source*>(base);
    delete source->loop;
    delete source->polled;
    delete source->tags;
}

GSourceFuncs functions = {prepare, check, dispatch, finalize, nullptr, nullptr};

} // namespace

NSRunLoopGSource::NSRunLoopGSource(std::shared_ptr<NSRunLoop> loop, GMainContext* context)
    : source_(g_source_new(&functions, sizeof(Source)))
{
    auto* source = reinterpret_cast<Source*>(source_);
    source->loop = new std::shared_ptr<NSRunLoop>(std::move(loop));
    source->polled = new std::vector<NSRunLoop::PollDescriptor>;
    source->tags = new std::vector<gpointer>;
    g_source_set_name(source_, "NSRunLoop");
    g_source_attach(source_, context);
}

NSRunLoopGSource::~NSRunLoopGSource()
{
    // Destroying detaches the source from its context; the unref then gives up the reference from
    // g_source_new. finalize runs when the last reference goes.
    g_source_destroy(source_);
    g_source_unref(source_);
}
