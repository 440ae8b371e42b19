# Sourced by the scripts that run the editor in a virtual X server.
# start_xvfb LOG: starts Xvfb on a free display (-displayfd picks it, so runs
# can go on side by side) and exports DISPLAY; xvfb_pid is for the caller to
# kill. -noreset: a client that leaves must not reset the server while the
# next one connects.
start_xvfb() {
  local dfd
  exec {dfd}<> <(:)
  Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp -noreset >"$1" 2>&1 &
  xvfb_pid=$!
  read -r -t 10 -u "$dfd" display_no || { echo "Xvfb did not start" >&2; cat "$1" >&2; exit 1; }
  exec {dfd}<&-
  export DISPLAY=":$display_no"
}
