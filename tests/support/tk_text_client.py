"""A real X client for typing and clipboard checks: one Tk window with a Text
widget that has the keyboard focus. Tk resolves every key event with the
keyboard mapping it holds when it reads the event, and pastes CLIPBOARD on
Control+V and copies the selection to CLIPBOARD on Control+C, as X toolkits do.

Commands on standard input, one a line; answers on standard output, one a line:
  text    -> the widget's content as hex of its UTF-8 bytes
  clear   -> the widget is emptied; answers "ok"
  select  -> all of the content is selected; answers "ok"
  sleep S -> answers "busy", then sleeps S seconds in this callback, reading no
             event, then answers "awake"
  block S -> as sleep, waiting S seconds on a socket nobody writes to instead
  fill N  -> N characters "x" on one line take the widget's place; answers "ok"
It prints "ready" once the widget has the focus, and ends at the end of input.
"""

import os
import socket
import sys
import time
import tkinter

root = tkinter.Tk()
root.title("tavelo text client")
root.geometry("640x360+0+0")
text = tkinter.Text(root, undo=False)
text.pack(fill="both", expand=True)

ready = False
pending = b""


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def content():
    value = text.get("1.0", "end-1c")
    # Tcl hands characters beyond the BMP over as surrogate pairs.
    return value.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def run(command):
    if command == "text":
        answer(content().encode("utf-8").hex())
    elif command == "clear":
        text.delete("1.0", "end")
        answer("ok")
    elif command == "select":
        text.tag_remove("sel", "1.0", "end")
        text.tag_add("sel", "1.0", "end-1c")
        answer("ok")
    elif command.startswith("fill "):
        text.delete("1.0", "end")
        text.insert("1.0", "x" * int(command.split()[1]))
        text.mark_set("insert", "end")
        answer("ok")
    elif command.startswith("sleep "):
        answer("busy")
        time.sleep(float(command.split()[1]))
        answer("awake")
    elif command.startswith("block "):
        answer("busy")
        left, right = socket.socketpair()
        left.settimeout(float(command.split()[1]))
        try:
            left.recv(1)
        except socket.timeout:
            pass
        left.close()
        right.close()
        answer("awake")
    else:
        answer("unknown")


def readable(fd, mask):
    global pending
    data = os.read(fd, 4096)
    if not data:
        root.destroy()
        return
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        run(line.decode().strip())


def focused(event):
    global ready
    if not ready:
        ready = True
        answer("ready")


def keep_focus():
    if not ready:
        text.focus_force()
        root.after(100, keep_focus)


text.bind("<FocusIn>", focused)
root.tk.createfilehandler(sys.stdin.fileno(), tkinter.READABLE, readable)
root.after(0, keep_focus)
root.mainloop()
