// Owners for the shell's GLib, GObject and WebKit references: each one is released in
// one place, as the rest of the code owns its descriptors and library handles.
#pragma once

#include <glib-object.h>

#include <memory>

namespace baydock::shell {

// Calls `Release` on the pointer it is given, unless it is null.
template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* pointer) const noexcept {
        if (pointer) Release(pointer);
    }
};

// A pointer owned through `Release` (webkit_user_script_unref, g_source_unref, ...).
template <class T, auto Release>
using GOwned = std::unique_ptr<T, Releaser<Release>>;

// One reference to a GObject.
template <class T>
using GObjectPtr = GOwned<T, g_object_unref>;

// A text GLib hands over to be freed with g_free.
using GCharPtr = GOwned<char, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;

// Takes a new reference to `object`, owned from then on.
template <class T>
GObjectPtr<T> g_object_ref_owned(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace baydock::shell
