#!/usr/bin/env bash
# Runs a test program on an X display of its own (Xvfb on a free display
# number, with its own authority), so that the program gets real X input:
# clicks made with xdotool go through the X server as a mouse's would.
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb "$@"
