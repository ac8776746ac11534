#!/usr/bin/python3
"""Resizing the frameless window by the floating bar's edges, with real X
pointer input (xdotool's XTest) under openbox: a press and drag within a few
pixels of an edge or a rounded corner resizes the window by the drag's
amount, never below its minimum of 460 x 130, and shows the edge's resize
pointer; the page never sees such a press, while a button just inside the
grip still takes its click."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import check, check_eq, js, run_cases, start_translator, temp_folder, wait_js  # noqa: E402
import shell_client  # noqa: E402

# How far into the bar its edges grip (the shell's own figure), and where
# the presses go: 2 px inside the bar's edge.
GRIP = 5
INSIDE = 2

PRESS_RECORDER = """
window.__presses = [];
window.__clicks = [];
document.addEventListener('mousedown', (e) => window.__presses.push(e.target.tagName), true);
document.addEventListener('click', (e) => { const b = e.target.closest('button'); window.__clicks.push(b ? b.id : ''); },
                          true);
return true;
"""


def xdotool(*args):
    SESSION.x(["xdotool", *[str(a) for a in args]])


def bar_edges(w):
    """The bar's left, top, right and bottom edges on the screen, and its radius."""
    left, top, right, bottom, radius = w["bar"]
    return (w["x"] + round(left), w["y"] + round(top), w["x"] + w["width"] - round(right),
            w["y"] + w["height"] - round(bottom), radius)


def grip_point(w, edge):
    """A screen point on the grip of `edge` ("n", "se", ...), 2 px inside the bar."""
    x0, y0, x1, y1, radius = bar_edges(w)
    # On a corner: on the diagonal, 2 px inside the rounded outline.
    inset = round(radius - (radius - INSIDE) / 2 ** 0.5) if len(edge) == 2 else INSIDE
    x = {"w": x0 + inset, "e": x1 - 1 - inset}.get(edge[-1], (x0 + x1) // 2)
    y = {"n": y0 + inset, "s": y1 - 1 - inset}.get(edge[0], (y0 + y1) // 2)
    return x, y


def size_after(w, edge, dx, dy):
    """The window's (x, y, width, height) once `edge` has been dragged by (dx, dy)."""
    x, y, width, height = w["x"], w["y"], w["width"], w["height"]
    if "e" in edge:
        width = max(460, width + dx)
    if "w" in edge:
        width = max(460, width - dx)
        x = w["x"] + w["width"] - width
    if "s" in edge:
        height = max(130, height + dy)
    if "n" in edge:
        height = max(130, height - dy)
        y = w["y"] + w["height"] - height
    return x, y, width, height


def geometry(w):
    return w["x"], w["y"], w["width"], w["height"]


def drag_edge(edge, dx, dy):
    """Drags `edge` by (dx, dy) with a real press; returns the window's state before."""
    w = APP.window()
    x, y = grip_point(w, edge)
    drags = w["grip_drags"]
    xdotool("mousemove", x, y)
    APP.wait_window(lambda s: s["grip_cursor"] == f"{edge}-resize", 20, f"the {edge}-resize pointer at {x},{y}")
    xdotool("mousedown", 1)
    try:
        APP.wait_window(lambda s: s["grip_drags"] == drags + 1, 20, "the resize begun")
        # The first tenth, until the window manager follows it, then the rest.
        # A move that comes before the window manager has taken the pointer
        # is not its to follow, so the pointer moves away by a pixel and
        # back until the window follows.
        fx, fy = x + dx // 10, y + dy // 10
        first = size_after(w, edge, dx // 10, dy // 10)
        deadline = time.monotonic() + 30
        while True:
            xdotool("mousemove", fx, fy)
            try:
                APP.wait_window(lambda s: geometry(s) == first, 2, f"the first step to {first}")
                break
            except TimeoutError:
                if time.monotonic() > deadline:
                    raise
                xdotool("mousemove", fx, fy + 1)
        for step in range(2, 11):
            xdotool("mousemove", x + dx * step // 10, y + dy * step // 10)
            time.sleep(0.02)
    finally:
        xdotool("mouseup", 1)
    return w


def restore():
    """Back to 780 x 300, centred on the 1280 x 800 screen."""
    xid = APP.window()["xid"]
    xdotool("windowsize", xid, 780, 300)
    xdotool("windowmove", xid, 250, 250)
    APP.wait_window(lambda s: geometry(s) == (250, 250, 780, 300), 30, "the window back at 250,250 780x300")
    wait_js(APP, "return innerWidth === 780 && innerHeight === 300;", 30, "the page laid out at 780x300")
    APP.wait_window(lambda s: s["bar"] and s["bar"][0] == 4 and s["bar"][2] == 4, 30, "the bar's outline reported")


def case_each_edge_and_corner():
    drags = [("e", 60, 0), ("w", -50, 0), ("s", 0, 40), ("n", 0, -30),
             ("se", 30, 20), ("nw", -20, -25), ("ne", 25, -15), ("sw", -15, 35),
             # Inward: the size changes as far as the drag goes.
             ("e", -70, 0), ("n", 0, 60)]
    for edge, dx, dy in drags:
        restore()
        before = drag_edge(edge, dx, dy)
        want = size_after(before, edge, dx, dy)
        APP.wait_window(lambda s: geometry(s) == want, 30, f"{edge} dragged by {dx},{dy}: {want}")
        print(f"{edge} by {dx},{dy}: {geometry(before)} -> {want}", flush=True)
    check_eq(APP.eval("return window.__presses;"), [], "presses the page saw on the grip")
    print("screenshot", APP.screenshot(name="shell_resize_grip_after.png"))


def case_not_below_the_minimum():
    for edge, dx, dy in [("se", -600, -400), ("nw", 600, 400)]:
        restore()
        before = drag_edge(edge, dx, dy)
        want = size_after(before, edge, dx, dy)
        check_eq(want[2:], (460, 130), "the expected size")
        APP.wait_window(lambda s: geometry(s) == want, 30, f"{edge} dragged inward past the minimum: {want}")
        # It stays there: the window manager's last word.
        xdotool("mousemove", 640, 700)
        check_eq(geometry(APP.window()), want, f"{edge} past the minimum")
    print("screenshot", APP.screenshot(name="shell_resize_grip_minimum.png"))


def case_pointer_shows_the_edge():
    restore()
    w = APP.window()
    for edge in ["n", "ne", "e", "se", "s", "sw", "w", "nw"]:
        x, y = grip_point(w, edge)
        xdotool("mousemove", x, y)
        APP.wait_window(lambda s: s["grip_cursor"] == f"{edge}-resize", 20, f"the {edge}-resize pointer")
    # Further in, the page's own pointer again.
    x0, y0, x1, y1, _ = bar_edges(w)
    xdotool("mousemove", x0 + GRIP + 1, (y0 + y1) // 2)
    APP.wait_window(lambda s: s["grip_cursor"] == "", 20, "the page's pointer past the grip")


def case_a_button_beside_the_grip_clicks():
    restore()
    w = APP.window()
    x0, y0, x1, y1, _ = bar_edges(w)
    # The button nearest an edge of the bar (none that ends the program or hides it).
    rects = APP.eval("return ['btn-pin-trans', 'btn-pause', 'btn-copy', 'btn-clear', 'btn-settings'].map((id) => {"
                     " const r = document.getElementById(id).getBoundingClientRect();"
                     " return [id, r.left, r.top, r.right, r.bottom]; });")

    def press_point(rect):
        _, left, top, right, bottom = rect
        # Its point nearest the bar's edge, one pixel past the grip.
        xl, yt, xr, yb = w["x"] + left, w["y"] + top, w["x"] + right, w["y"] + bottom
        gaps = {"w": xl - x0, "e": x1 - xr, "n": yt - y0, "s": y1 - yb}
        side = min(gaps, key=gaps.get)
        cx, cy = round((xl + xr) / 2), round((yt + yb) / 2)
        depth = GRIP + 1
        point = {"w": (max(round(xl) + 1, x0 + depth), cy), "e": (min(round(xr) - 2, x1 - 1 - depth), cy),
                 "n": (cx, max(round(yt) + 1, y0 + depth)), "s": (cx, min(round(yb) - 2, y1 - 1 - depth))}[side]
        return gaps[side], point

    chosen = min(rects, key=lambda r: press_point(r)[0])
    gap, (x, y) = press_point(chosen)
    print(f"{chosen[0]}: {gap:.0f} px from the bar's edge, pressed at {x},{y}", flush=True)
    check(gap < 20, f"a button near an edge: {rects}")
    xdotool("mousemove", x, y)
    APP.wait_window(lambda s: s["grip_cursor"] == "", 20, "no resize pointer on the button")
    drags = APP.window()["grip_drags"]
    xdotool("click", 1)
    wait_js(APP, f"return window.__clicks.includes({js(chosen[0])});", 20, what=f"the click on {chosen[0]}")
    check_eq(APP.window()["grip_drags"], drags, "resizes begun by the click")
    check_eq(geometry(APP.window()), (250, 250, 780, 300), "the window after the click")


SESSION = None
APP = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("resize-grip-session")) as SESSION:
        APP = start_translator(SESSION, temp_folder("resize-grip"))
        try:
            APP.eval(PRESS_RECORDER)
            run_cases([
                ("each edge and corner resizes by the drag", case_each_edge_and_corner),
                ("never below the minimum", case_not_below_the_minimum),
                ("the pointer shows the edge", case_pointer_shows_the_edge),
                ("a button beside the grip clicks", case_a_button_beside_the_grip_clicks),
            ])
        finally:
            APP.close()
