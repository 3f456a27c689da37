/*
 * Lists the X display's top-level windows and asks one of them to close, through xcb and its EWMH
 * helpers. A single connection, made on first use, serves both calls; its outcome is remembered,
 * so a missing display is tried once. Enumeration takes the window manager's client list, or else
 * the root window's children. It then reads each window's _NET_WM_PID and whether it is viewable.
 * Closing sends WM_DELETE_WINDOW through WM_PROTOCOLS, leaving the window's own client to decide.
 */
#include "platform/top_windows.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quarvel::platform {
namespace {

// xcb replies are allocated with malloc and must be released with free; Reply owns one and frees
// it when it leaves scope.
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

Error x11_error(const std::string& what) { return Error::reason(what); }

class X11Windows final : public TopWindows {
public:
    ~X11Windows() override {
        if (ewmh_ready_) xcb_ewmh_connection_wipe(&ewmh_);
        if (conn_) xcb_disconnect(conn_);
    }

    Result<void> enumerate(const std::function<bool(const TopLevelWindow&)>& visit) override {
        // Without a display, enumeration succeeds with no windows, whereas request_close reports
        // an error.
        if (!connect()) return {};  // no display: no windows
        const std::vector<xcb_window_t> windows = top_level_windows();
        // Ask for everything first, then take the answers.
        std::vector<xcb_get_property_cookie_t> pids;
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        for (xcb_window_t w : windows) {
            pids.push_back(xcb_ewmh_get_wm_pid(&ewmh_, w));
            attributes.push_back(xcb_get_window_attributes(conn_, w));
        }
        bool go_on = true;
        // The cookies are index-aligned with windows. Every reply is collected even after visit
        // returns false; only the visit calls stop.
        for (std::size_t i = 0; i < windows.size(); ++i) {
            TopLevelWindow window;
            window.id = windows[i];
            std::uint32_t pid = 0;
            // pid stays unset when the window has no _NET_WM_PID property.
            if (xcb_ewmh_get_wm_pid_reply(&ewmh_, pids[i], &pid, nullptr)) window.pid = pid;
            Reply<xcb_get_window_attributes_reply_t> attr(xcb_get_window_attributes_reply(conn_, attributes[i], nullptr));
            // A failed attributes request, for example for a window that has gone, reads as not
            // visible.
            window.visible = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
            if (go_on) go_on = visit(window);
        }
        return {};
    }

    Result<void> request_close(WindowId window) override {
        if (!connect()) return x11_error("no display");
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = ewmh_.WM_PROTOCOLS;
        event.data.data32[0] = delete_window_;
        event.data.data32[1] = XCB_CURRENT_TIME;
        // The event is sent to the window itself with an empty event mask, so it reaches the
        // client that owns the window. The checked request lets xcb_request_check report an X
        // error such as a bad window.
        const auto cookie = xcb_send_event_checked(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                   reinterpret_cast<const char*>(&event));
        if (Reply<xcb_generic_error_t> error(xcb_request_check(conn_, cookie)); error)
            return x11_error("X error " + std::to_string(error->error_code));
        return {};
    }

private:
    bool connect() {
        // Later calls return the first attempt's result; a failed connection is never retried.
        if (tried_) return ewmh_ready_;
        tried_ = true;
        conn_ = xcb_connect(nullptr, &screen_);
        if (xcb_connection_has_error(conn_)) return false;
        if (!xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(conn_, &ewmh_), nullptr)) return false;
        // ewmh_ready_ is set only after the atoms were initialised, because the destructor wipes
        // ewmh_ only when it is true.
        ewmh_ready_ = true;
        const char name[] = "WM_DELETE_WINDOW";
        Reply<xcb_intern_atom_reply_t> atom(
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, sizeof name - 1, name), nullptr));
        delete_window_ = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        return true;
    }

    // The window manager's client list, else the root window's children.
    std::vector<xcb_window_t> top_level_windows() {
        xcb_ewmh_get_windows_reply_t list;
        // The client list is read for screen_. Its reply is copied and then wiped, since it owns
        // memory that the plain reply deleter would not free.
        if (xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, screen_), &list, nullptr)) {
            std::vector<xcb_window_t> windows(list.windows, list.windows + list.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&list);
            return windows;
        }
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(conn_, xcb_query_tree(conn_, ewmh_.screens[screen_]->root), nullptr));
        if (!tree) return {};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        return {children, children + xcb_query_tree_children_length(tree.get())};
    }

    bool tried_ = false;
    bool ewmh_ready_ = false;
    xcb_connection_t* conn_ = nullptr;
    int screen_ = 0;
    xcb_ewmh_connection_t ewmh_{};
    xcb_atom_t delete_window_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<TopWindows> desktop_top_windows() { return std::make_unique<X11Windows>(); }

}  // namespace quarvel::platform
