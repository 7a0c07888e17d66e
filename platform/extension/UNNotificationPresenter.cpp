/*
 * Sends each delivery to the desktop, to the line writer or to both. Losing the desktop is final:
 * fail drops the notifier and sets a flag that is not cleared, and present then writes lines
 * without trying the desktop again.
 */
#include "extension/UNNotificationPresenter.h"

#include "extension/UNDesktopNotifier.h"
#include "notifications/UNNotificationContent.h"

std::optional<UNNotificationPresenter::Mode> UNNotificationPresenter::modeNamed(std::string_view name)
{
    if (name == "json")
        return Mode::JSON;
    if (name == "desktop")
        return Mode::Desktop;
    if (name == "both")
        return Mode::Both;
    return std::nullopt;
}

UNNotificationPresenter::UNNotificationPresenter(Mode mode, LineWriter writeLine, Complaint complain)
    : mode_(mode), writeLine_(std::move(writeLine)), complain_(std::move(complain))
{
    if (mode_ == Mode::JSON)
        return;
    std::string error;
    notifier_ = UNDesktopNotifier::notifierForSessionBus(&error);
    if (!notifier_)
        fail(error);
}

UNNotificationPresenter::~UNNotificationPresenter() = default;

void UNNotificationPresenter::fail(const std::string& problem)
{
    // Dropped even when a failure was told before; without a notifier, present skips the desktop.
    notifier_.reset();
    if (desktopFailed_)
        return;
    desktopFailed_ = true;
    // The added words fit desktop mode only, because in the mode with both the lines are written
    // anyway.
    if (complain_)
        complain_(problem + (mode_ == Mode::Desktop ? "; deliveries go to standard output as JSON lines" : ""));
}

void UNNotificationPresenter::present(const UNNotificationServiceHost::Delivery& delivery)
{
    bool shown = false;
    if (notifier_) {
        std::string error;
        // A delivery without content is still shown, from empty fields.
        const auto fields = delivery.content ? delivery.content->fields() : UNNotificationContent::Fields{};
        shown = notifier_->show(fields, &error).has_value();
        if (!shown)
            fail(error);
    }
    // Desktop mode writes the line only when showing failed, so the delivery that reveals the
    // failure is not lost either.
    if (mode_ != Mode::Desktop || !shown)
        writeLine_(UNNotificationServiceHost::jsonForDelivery(delivery));
}
