// What a person does with the window on the X display: look at it, and close it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <string>
#include <vector>

namespace baydock::test {

// Saves the window's pixels as a PNG; false when the display or window cannot be read.
inline bool save_window_png(const std::string& display_name, const std::string& window_id,
                            const std::filesystem::path& png) {
    // Each call opens and closes its own display connection, so calls share no X state with each
    // other or with the program under test.
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    // Base 0 accepts a hex id with a 0x prefix, such as "0x400007", as well as a decimal one;
    // std::stoul throws on text that is not a number.
    Window window = static_cast<Window>(std::stoul(window_id, nullptr, 0));
    XWindowAttributes attrs{};
    bool saved = false;
    if (XGetWindowAttributes(display, window, &attrs)) {
        // The window is read from its own origin at its full size. XGetPixel then deals with the
        // image's depth and byte order, so the loop below does not have to.
        XImage* image = XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
        if (image) {
            // Three bytes per pixel, packed row after row with no padding, so the row stride is
            // width * 3, the value passed to gdk_pixbuf_new_from_data below.
            std::vector<guchar> rgb(static_cast<size_t>(attrs.width) * attrs.height * 3);
            for (int y = 0; y < attrs.height; ++y)
                for (int x = 0; x < attrs.width; ++x) {
                    unsigned long pixel = XGetPixel(image, x, y);
                    guchar* out = &rgb[(static_cast<size_t>(y) * attrs.width + x) * 3];
                    // The shifts put each masked channel into one byte. With masks 0xff0000,
                    // 0x00ff00 and 0x0000ff, the pixel 0x336699 becomes the bytes 0x33, 0x66 and
                    // 0x99.
                    out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
                    out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
                    out[2] = static_cast<guchar>(pixel & image->blue_mask);
                }
            // The pixbuf borrows rgb and has no destroy callback, so rgb must outlive it. It is
            // unreferenced before rgb leaves scope.
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, attrs.width,
                                                         attrs.height, attrs.width * 3, nullptr, nullptr);
            // A null GError discards the reason for a failure. Only the boolean result reaches the
            // caller.
            saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
            g_object_unref(pixbuf);
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return saved;
}

// Sends WM_DELETE_WINDOW, as a window manager does when the close button is pressed.
inline bool request_window_close(const std::string& display_name, const std::string& window_id) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    Window window = static_cast<Window>(std::stoul(window_id, nullptr, 0));
    XEvent event{};
    // A ClientMessage of type WM_PROTOCOLS, carrying the WM_DELETE_WINDOW atom in l[0] and a
    // timestamp in l[1], is the form a client that takes part in that protocol treats as a close
    // request. Format 32 makes the data read as longs.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // The event goes straight to the window with no event mask. A true result means only that the
    // event was sent, not that the window closed.
    bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    // Flushing pushes the queued event to the server before the connection is torn down.
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

}  // namespace baydock::test
