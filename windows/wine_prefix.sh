# Sourced by the wine test runners: a temporary wine prefix for this run, so
# the user's own ~/.wine is never touched, removed again when the runner ends.
# Creating it takes seconds; done before any test, so no test's time limit
# pays for it.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/gravelin-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all
# No prompts for the .NET and HTML engines: there is no one to answer them.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_prefix_cleanup() {
    # Waits for this prefix's server to go (it lingers a few seconds after
    # the last program); ends it only if it does not.
    timeout 30 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap wine_prefix_cleanup EXIT
timeout 300 wine wineboot --init >/dev/null 2>&1 || true
