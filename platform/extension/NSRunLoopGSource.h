#pragma once

#include <glib.h>

#include <memory>

class NSRunLoop;

// A GLib source that drives an NSRunLoop from a GLib main context: GLib waits on the run loop's
// descriptors and its next timer, and runs one pass of the loop (that does not wait) whenever one
// of them is ready. So the run loop's timers, sources and posted blocks keep working while GTK
// owns the thread.
class NSRunLoopGSource {
public:
    explicit NSRunLoopGSource(std::shared_ptr<NSRunLoop> loop, GMainContext* context = nullptr);
    ~NSRunLoopGSource();
    NSRunLoopGSource(const NSRunLoopGSource&) = delete;
    NSRunLoopGSource& operator=(const NSRunLoopGSource&) = delete;

private:
    GSource* source_;
};
