// What a window manager and a file manager do to a window, for the editor's
// end-to-end tests under Xvfb, where neither runs:
//   e2e_x_tool close WINDOW       the close button: WM_DELETE_WINDOW
//   e2e_x_tool drop WINDOW PATH   a file dragged from a file manager and
//                                 dropped on the window (XDND, version 5)
// WINDOW is the decimal X window id. Exits 0 once the window has taken the
// request (for drop: once it sent XdndFinished), 1 on failure with a line
// on the standard error stream, and gives up after 10 seconds.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

Atom atom(Display* d, const char* name)
{
    return XInternAtom(d, name, False);
}

void send_client_message(Display* d, Window to, Atom type, const long (&data)[5])
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = to;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(d, to, False, NoEventMask, &e);
    XFlush(d);
}

int close_window(Display* d, Window w)
{
    send_client_message(d, w, atom(d, "WM_PROTOCOLS"), {static_cast<long>(atom(d, "WM_DELETE_WINDOW")), CurrentTime});
    XSync(d, False);
    return 0;
}

// Answers the target's request for the dropped data with the file's URI.
void answer_selection(Display* d, const XSelectionRequestEvent& req, const std::string& uri_list)
{
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = req.property;
    XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
    XSendEvent(d, req.requestor, False, NoEventMask, &reply);
    XFlush(d);
}

int drop_file(Display* d, Window target, const char* path)
{
    const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = atom(d, "XdndSelection");
    const Atom uri_type = atom(d, "text/uri-list");
    const Atom copy = atom(d, "XdndActionCopy");
    XSetSelectionOwner(d, selection, source, CurrentTime);
    const std::string uri_list = std::string("file://") + path + "\r\n";

    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(d, target, DefaultRootWindow(d), 400, 300, &x, &y, &child);
    send_client_message(d, target, atom(d, "XdndEnter"),
                        {static_cast<long>(source), 5L << 24, static_cast<long>(uri_type)});
    send_client_message(
        d, target, atom(d, "XdndPosition"),
        {static_cast<long>(source), 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(copy)});

    const time_t deadline = time(nullptr) + 10;
    bool dropped = false;
    while (time(nullptr) < deadline) {
        if (XPending(d) == 0) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionRequest) {
            answer_selection(d, e.xselectionrequest, uri_list);
            continue;
        }
        if (e.type != ClientMessage) continue;
        if (e.xclient.message_type == atom(d, "XdndStatus") && !dropped) {
            if ((e.xclient.data.l[1] & 1) == 0) {
                fprintf(stderr, "e2e_x_tool: the window does not take the file\n");
                return 1;
            }
            send_client_message(d, target, atom(d, "XdndDrop"), {static_cast<long>(source), 0, CurrentTime});
            dropped = true;
            continue;
        }
        if (e.xclient.message_type == atom(d, "XdndFinished")) return 0;
    }
    fprintf(stderr, "e2e_x_tool: no answer from the window\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool close = argc == 3 && strcmp(argv[1], "close") == 0;
    const bool drop = argc == 4 && strcmp(argv[1], "drop") == 0;
    if (!close && !drop) {
        fprintf(stderr, "usage: e2e_x_tool close WINDOW | drop WINDOW PATH\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        fprintf(stderr, "e2e_x_tool: cannot open the display\n");
        return 1;
    }
    const Window w = strtoul(argv[2], nullptr, 10);
    const int status = close ? close_window(d, w) : drop_file(d, w, argv[3]);
    XCloseDisplay(d);
    return status;
}
