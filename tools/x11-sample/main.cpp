// quarvel-x11-sample: a supervised program with one top-level window that
// names its process (_NET_WM_PID) and takes WM_DELETE_WINDOW.
//
//   quarvel-x11-sample [--ignore-close] [--journal FILE] [--title TEXT] [ARG...]
//
// Each close request is appended to FILE as one JSON line
// ({"time", "pid", "window", "action"}); the program then exits with 0, or
// with --ignore-close goes on running. Without a display it runs without a
// window until it is ended. Other arguments are ignored, so it can stand in
// for a program started with its own arguments.
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void journal(const std::string& path, xcb_window_t window, bool ignore) {
    if (path.empty()) return;
    std::FILE* out = std::fopen(path.c_str(), "a");
    if (!out) return;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::fprintf(out, "{\"time\": %.3f, \"pid\": %d, \"window\": %u, \"action\": \"%s\"}\n", now,
                 static_cast<int>(::getpid()), window, ignore ? "ignored" : "closed");
    std::fclose(out);
}

xcb_atom_t atom(xcb_connection_t* conn, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    bool ignore = false;
    std::string journal_path;
    std::string title = "quarvel sample";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ignore-close") ignore = true;
        else if (arg == "--journal" && i + 1 < argc) journal_path = argv[++i];
        else if (arg == "--title" && i + 1 < argc) title = argv[++i];
    }

    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn)) {
        for (;;) ::pause();  // no display: run until ended
    }
    xcb_ewmh_connection_t ewmh;
    if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(conn, &ewmh), nullptr)) return 2;
    xcb_screen_t* screen = ewmh.screens[screen_number];

    const xcb_window_t window = xcb_generate_id(conn);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    // In the screen's lower right corner, out of the way of the programs under test.
    const std::int16_t x = static_cast<std::int16_t>(std::max(0, screen->width_in_pixels - 250));
    const std::int16_t y = static_cast<std::int16_t>(std::max(0, screen->height_in_pixels - 130));
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, x, y, 240, 120, 1,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    xcb_ewmh_set_wm_pid(&ewmh, window, static_cast<std::uint32_t>(::getpid()));
    xcb_ewmh_set_wm_name(&ewmh, window, static_cast<std::uint32_t>(title.size()), title.c_str());
    const xcb_atom_t delete_window = atom(conn, "WM_DELETE_WINDOW");
    xcb_atom_t protocols[] = {delete_window};
    xcb_icccm_set_wm_protocols(conn, window, ewmh.WM_PROTOCOLS, 1, protocols);
    xcb_map_window(conn, window);
    xcb_flush(conn);

    while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
        const bool close_request =
            (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
            reinterpret_cast<xcb_client_message_event_t*>(event)->type == ewmh.WM_PROTOCOLS &&
            reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] == delete_window;
        std::free(event);
        if (!close_request) continue;
        journal(journal_path, window, ignore);
        if (!ignore) {
            xcb_destroy_window(conn, window);
            xcb_flush(conn);
            xcb_ewmh_connection_wipe(&ewmh);
            xcb_disconnect(conn);
            return 0;
        }
    }
    // The display went away.
    xcb_ewmh_connection_wipe(&ewmh);
    xcb_disconnect(conn);
    return 0;
}
