#!/usr/bin/python3
"""An AT-SPI client for the accessibility test, run inside a private D-Bus
session (dbus-run-session): starts the accessibility bus, then the program
(argument 1) with its standard error into argument 2, and reads its windows as
a screen reader would. Mode (argument 3):
  main   prints the main window's nodes in reading order, presses Record by
         its action and waits for the take to start, prints the Record
         button's name again, and presses it again to keep the take;
  alert  waits for the alert popup and prints its dialog, text and buttons,
         then answers it by its first button's action.
Lines: "NODE <depth>|<role>|<name>|<description>", "ACTION <result>",
"TAKE started|kept|not started|not kept", "AFTER <name>", "FRAME_MS <mean>"; "ERROR <text>" when something is missing."""
import os
import subprocess
import sys
import time

import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.filterwarnings("ignore", category=DeprecationWarning)

zib, errors, mode = sys.argv[1], sys.argv[2], sys.argv[3]
launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(0.5)
env = dict(os.environ, NO_AT_BRIDGE="0", GTK_A11Y="atspi")
with open(errors, "ab") as err:
    app = subprocess.Popen([zib], env=env, stdout=subprocess.DEVNULL, stderr=err)


def log():
    with open(errors, encoding="utf-8", errors="replace") as f:
        return f.read()


def find_window(name, timeout_s=20):
    end = time.time() + timeout_s
    while time.time() < end:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            program = desktop.get_child_at_index(i)
            if program is None or program.get_process_id() != app.pid:
                continue
            for j in range(program.get_child_count()):
                window = program.get_child_at_index(j)
                if window is not None and window.get_name() == name:
                    return window
        time.sleep(0.1)
    return None


def canvas_of(window, timeout_s=10):
    """The window's drawing area, once the program has handed it a tree."""
    end = time.time() + timeout_s
    while time.time() < end:
        if window.get_child_count() > 0:
            canvas = window.get_child_at_index(0)
            canvas.clear_cache()
            if canvas.get_child_count() > 0:
                return canvas
        time.sleep(0.1)
    return None


def walk(node, depth, out):
    out.append((depth, node))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, depth + 1, out)


def describe(node):
    description = node.get_description() or ""
    text = node.get_text_iface()
    if text is not None and not description:
        description = text.get_text(0, -1)
    return f"{node.get_role_name()}|{node.get_name()}|{description}"


def press(node, name):
    action = node.get_action_iface()
    for i in range(action.get_n_actions()):
        if action.get_action_name(i) == name:
            return action.do_action(i)
    return False


try:
    Atspi.set_timeout(5000, 20000)
    if mode == "main":
        window = find_window("ZIB Audio Recorder")
        canvas = canvas_of(window) if window else None
        if canvas is None:
            print("ERROR no main window tree")
            sys.exit(0)
        nodes = []
        walk(canvas, 0, nodes)
        for depth, node in nodes:
            print(f"NODE {depth}|{describe(node)}")
        record = next(n for _, n in nodes if n.get_name() == "Record")
        print(f"ACTION {press(record, 'click')}")
        end = time.time() + 10
        while time.time() < end and "[a11y] click Record" not in log():
            time.sleep(0.05)
        # A take starts; the same button pressed again keeps it as a clip.
        end = time.time() + 10
        while time.time() < end and "[take] first audio" not in log():
            time.sleep(0.05)
        print(f"TAKE {'started' if '[take] first audio' in log() else 'not started'}")
        time.sleep(0.3)
        record.clear_cache()
        print(f"AFTER {record.get_name()}")
        print(f"ACTION {press(record, 'click')}")
        end = time.time() + 10
        while time.time() < end and "[take] kept" not in log():
            time.sleep(0.05)
        print(f"TAKE {'kept' if '[take] kept' in log() else 'not kept'}")
    else:
        window = find_window("ZIB")
        canvas = canvas_of(window) if window else None
        if canvas is None:
            print("ERROR no alert popup tree")
            sys.exit(0)
        nodes = []
        walk(canvas, 0, nodes)
        for depth, node in nodes:
            print(f"NODE {depth}|{describe(node)}")
        buttons = [n for _, n in nodes if n.get_role() == Atspi.Role.PUSH_BUTTON]
        print(f"ACTION {press(buttons[0], 'click')}")
        time.sleep(0.5)
finally:
    sys.stdout.flush()
    app.terminate()
    try:
        app.wait(5)
    except subprocess.TimeoutExpired:
        app.kill()
    launcher.terminate()
    launcher.wait(5)
