// What the window test needs to see of the X server: top-level windows by
// owning process, their properties, geometry and map state, and the close
// request a window manager sends.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

class XDisplay {
 public:
  XDisplay() : display_(XOpenDisplay(nullptr)) {
    // Windows come and go while they are looked at; a vanished one is
    // simply not found.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // A viewable window owned by `pid` that carries a title: the client
  // window, below the frame a window manager puts around it.
  Window find_client(long pid) const { return find_in(root(), pid, 0); }

  bool viewable(Window w) const {
    XWindowAttributes attrs;
    return XGetWindowAttributes(display_, w, &attrs) != 0 &&
           attrs.map_state == IsViewable;
  }

  std::vector<long> cardinals(Window w, const char* property, Atom type) const {
    std::vector<long> out;
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, atom(property), 0, 1 << 16, False, type,
                           &actual, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        const long* values = reinterpret_cast<const long*>(data);
        out.assign(values, values + count);
      }
      XFree(data);
    }
    return out;
  }

  std::string title(Window w) const {
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, atom("_NET_WM_NAME"), 0, 1024, False,
                           atom("UTF8_STRING"), &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return out;
  }

  struct Rect {
    int x, y, width, height;
  };
  Rect geometry(Window w) const {
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, w, &attrs);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, w, root(), 0, 0, &x, &y, &child);
    return {x, y, attrs.width, attrs.height};
  }
  Rect screen() const {
    return {0, 0, DisplayWidth(display_, DefaultScreen(display_)),
            DisplayHeight(display_, DefaultScreen(display_))};
  }

  // The ClientMessage a window manager sends when the user clicks "close".
  void send_delete_window(Window w) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Asks the window manager itself to close the window, as a pager would.
  void request_close(Window w) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = atom("_NET_CLOSE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // source: a pager or other tool
    XSendEvent(display_, root(), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }

 private:
  Window find_in(Window w, long pid, int depth) const {
    if (depth > 0 && viewable(w)) {
      std::vector<long> owner = cardinals(w, "_NET_WM_PID", XA_CARDINAL);
      if (owner.size() == 1 && owner[0] == pid) return w;
    }
    if (depth >= 3) return 0;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, w, &root_return, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      found = find_in(children[i], pid, depth + 1);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  Display* display_;
};
