/*
 * Feeds a decoded property list to a sink, depth first, recursing for the members of arrays and
 * dictionaries.
 */
#include "foundation/PropertyListSink.h"

void PropertyListSink::value(const NSPropertyList& v)
{
    // Tested once per value: after a stop, open collections still get their remaining key() calls
    // and their end calls.
    if (stopped())
        return;
    if (const auto* data = v.dataValue()) {
        beginData(data->size());
        if (wantsDataBytes())
            dataBytes(*data);
        endData();
    } else if (const auto* items = v.arrayValue()) {
        beginArray(items->size());
        for (const auto& item : *items)
            value(item);
        endArray();
    } else if (const auto* entries = v.dictionaryValue()) {
        beginDictionary(entries->size());
        for (const auto& [name, item] : *entries) {
            key(name);
            value(item);
        }
        endDictionary();
    } else {
        scalar(v);
    }
}
