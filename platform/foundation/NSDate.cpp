/*
 * Takes the current time from NSClock::current(), so an installed clock also governs dates and
 * intervals relative to now.
 */
#include "foundation/NSDate.h"

#include "foundation/NSClock.h"

NSDate NSDate::date()
{
    return NSDate(NSClock::current().now());
}

NSDate NSDate::dateWithTimeIntervalSinceNow(double seconds)
{
    return NSDate(NSClock::current().now() + seconds);
}

double NSDate::timeIntervalSinceNow() const
{
    return t_ - NSClock::current().now();
}
