/*
 * Keeps a set of observers and calls each one's update function on notify, while still letting
 * observers subscribe or unsubscribe from inside a notification. Subscribers sit in a linked map
 * keyed by the observer pointer. An unsubscribe made during a walk is parked in the litter bin
 * instead; notify skips parked observers and the outermost walk removes them, with depth counting
 * nested walks. Neither map owns or frees the observers.
 */
#include <cerrno>
#include <cstdlib>

#include "radiodcommon/observable.h"
#include "radiodcommon/sysprt.h"

namespace {

// Observers are compared by their whole content; the maps own nothing.
void init_observer_map(linked_map *map) {
    linked_map_init_key_size_fixed(map, sizeof(observable_observer), nullptr, nullptr);
}

// Removes each parked observer from the subscribers, then drops the parked entries themselves.
void empty_litter_bin(observable *o) {
    for (linked_map_node *n = o->litter_bin.first; n; n = n->next)
        linked_map_remove(&o->subscribers, n->key);
    linked_map_clear(&o->litter_bin);
}

} // namespace

extern "C" {

observable *observable_create(void) {
    auto *o = static_cast<observable *>(std::calloc(1, sizeof(observable)));
    if (!o) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    init_observer_map(&o->subscribers);
    init_observer_map(&o->litter_bin);
    return o;
}

void observable_destroy(observable *o) {
    if (!o)
        return;
    // Neither clear frees an observer: ownership stays with the caller.
    empty_litter_bin(o);
    linked_map_clear(&o->subscribers);
    std::free(o);
}

observable_observer *observable_init_observer(observable_observer *observer,
                                              observable_update_fn on_update, void *context) {
    if (observer)
        *observer = observable_observer{context, on_update};
    return observer;
}

void observable_reset_observer(observable_observer *observer) {
    if (observer)
        *observer = observable_observer{nullptr, nullptr};
}

int observable_subscribe(observable *o, observable_observer *observer) {
    if (!o || !observer) {
        sysprt_err(nullptr, "Invalid param");
        return -EINVAL;
    }
    if (!observer->on_update) {
        sysprt_err(nullptr, "Invalid observer - 'on_update' missing.");
        return -EINVAL;
    }
    // A re-subscribe made during a walk cancels a pending unsubscribe, so the outermost walk's
    // cleanup does not drop the observer.
    linked_map_remove(&o->litter_bin, observer);
    int rc = linked_map_put(&o->subscribers, observer, observer);
    if (rc != 0)
        sysprt_err(nullptr, "Adding subscriber failed");
    return rc;
}

int observable_unsubscribe(observable *o, observable_observer *observer) {
    if (!o || !observer) {
        sysprt_err(nullptr, "Invalid param");
        return -EINVAL;
    }
    // depth is nonzero only while notify_all runs, possibly nested through an on_update that
    // notifies again.
    if (o->depth == 0) {
        linked_map_remove(&o->subscribers, observer);
        return 0;
    }
    // A running walk still holds the node: it goes when the outermost walk ends.
    if (linked_map_contains_key(&o->subscribers, observer) &&
        !linked_map_contains_key(&o->litter_bin, observer))
        return linked_map_put(&o->litter_bin, observer, observer);
    return 0;
}

void observable_notify_all(observable *o, void *value) {
    if (!o)
        return;
    // Counts nested notifications, since an on_update may call notify_all on the same observable.
    ++o->depth;
    // Nodes are unlinked only by the outermost walk, so the walk may hold
    // them; observers subscribed meanwhile are appended and reached too.
    for (linked_map_node *n = o->subscribers.first; n; n = n->next) {
        // Skips observers unsubscribed during this walk or an enclosing one.
        if (linked_map_contains_key(&o->litter_bin, n->key))
            continue;
        auto *observer = static_cast<observable_observer *>(n->value);
        if (observer->on_update) // reset by its owner while subscribed
            observer->on_update(observer->context, value);
    }
    if (--o->depth == 0)
        empty_litter_bin(o);
}

} // extern "C"
