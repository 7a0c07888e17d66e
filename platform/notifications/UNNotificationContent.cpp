/*
 * Builds immutable and mutable contents from plain fields and changes the mutable ones under the
 * mutex they inherit. The factories that take fields, and setFields, first make sure that user
 * info is a dictionary; copy() starts from fields already stored and skips that. Replaced fields
 * are destroyed only after the lock is released.
 */
#include "notifications/UNNotificationContent.h"

#include "notifications/UNMutableNotificationContent.h"

#include <utility>

namespace {

// User info is always a dictionary. Made ready in place, to be moved from once.
UNNotificationContent::Fields&& normalised(UNNotificationContent::Fields& fields)
{
    if (!fields.userInfo.isDictionary())
        fields.userInfo = NSPropertyList::dictionary({});
    return std::move(fields);
}

} // namespace

std::shared_ptr<UNNotificationContent> UNNotificationContent::contentWithFields(Fields fields)
{
    return std::make_shared<UNNotificationContent>(PassKey<UNNotificationContent>{}, normalised(fields));
}

std::shared_ptr<UNNotificationContent> UNNotificationContent::copy() const
{
    return std::make_shared<UNNotificationContent>(PassKey<UNNotificationContent>{}, fields());
}

std::shared_ptr<UNMutableNotificationContent> UNNotificationContent::mutableCopy() const
{
    return UNMutableNotificationContent::contentWithFields(fields());
}

std::shared_ptr<UNMutableNotificationContent> UNMutableNotificationContent::init()
{
    return std::make_shared<UNMutableNotificationContent>(PassKey<UNMutableNotificationContent>{}, Fields{});
}

std::shared_ptr<UNMutableNotificationContent> UNMutableNotificationContent::contentWithFields(Fields fields)
{
    return std::make_shared<UNMutableNotificationContent>(PassKey<UNMutableNotificationContent>{}, normalised(fields));
}

// A value that is not a dictionary is ignored and the old user info stays, whereas setFields puts
// an empty dictionary in its place.
void UNMutableNotificationContent::setUserInfo(NSPropertyList value)
{
    if (value.isDictionary())
        write(&Fields::userInfo, std::move(value));
}

void UNMutableNotificationContent::setFields(Fields fields)
{
    normalised(fields);
    {
        std::lock_guard lock(mutex_);
        // The parameter now holds the old fields, so attachments losing their last reference are
        // destroyed outside the lock.
        std::swap(fields_, fields);
    }
}

void UNMutableNotificationContent::update(const std::function<void(Fields&)>& change)
{
    Fields old;
    {
        std::lock_guard lock(mutex_);
        // The change works on a copy, so fields_ stays as it was if `change` throws. The lock is
        // held meanwhile: `change` must not call back into this content.
        Fields next = fields_;
        change(next);
        if (!next.userInfo.isDictionary())
            next.userInfo = fields_.userInfo;
        old = std::exchange(fields_, std::move(next));
    }
}
