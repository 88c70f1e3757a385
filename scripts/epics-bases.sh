# shellcheck shell=bash disable=SC2154
# Sourced by the scripts that build against real EPICS Bases: which Bases
# to use, the support modules for each, the module built against each in a
# copy of the tree, and the test ports. Needs $root, the top of the tree.

epics_cache=${OSTREL_EPICS_DIR:-$HOME/.cache/epics}
shared_epics=$root/../shared/epics

# The releases the module is tested against, from configure/OSTREL_BASES.
tested_releases() {
    grep -v '^[[:space:]]*\(#\|$\)' "$root/configure/OSTREL_BASES"
}

# A number that test/support/ostrelTestPorts.h defines: the offset of a
# test port (test_port_fact OSTREL_PORT_LOAD_CA), or its default base and
# the span between parallel runs (OSTREL_TEST_CA_PORT_DEFAULT,
# OSTREL_TEST_PORT_SPAN).
test_port_fact() {
    local value
    value=$(sed -n "s/^#define $1 \([0-9]*\).*/\1/p" \
        "$root/test/support/ostrelTestPorts.h")
    [[ -n $value ]] || {
        echo "test/support/ostrelTestPorts.h defines no $1" >&2
        return 1
    }
    echo "$value"
}

# The base of the test ports: OSTREL_TEST_CA_PORT, or the table's default.
test_port_base() {
    local base=${OSTREL_TEST_CA_PORT:-$(test_port_fact OSTREL_TEST_CA_PORT_DEFAULT)}
    [[ $base =~ ^[0-9]+$ ]] && ((base >= 1024 && base <= 65000)) || {
        echo "OSTREL_TEST_CA_PORT must be a port number from 1024 to 65000, not '$base'" >&2
        return 1
    }
    echo "$base"
}

# shared_build BUILDER ARGS... RELEASE: runs a ../shared/epics builder under
# a lock on that release in the cache, so that two checks on one machine do
# not build the same release at once; prints the path it built.
shared_build() {
    local builder=$shared_epics/$1 release=${*: -1}
    shift
    mkdir -p "$epics_cache"
    flock "$epics_cache/.ostrel-$release.lock" "$builder" "$@" | tail -n 1
}

have_shared_epics() {
    [[ -x $shared_epics/build-base.sh ]]
}

# The Bases: EPICS_BASE (one path or several separated by spaces), else the
# tested releases built from ../shared/epics (reused from the cache).
epics_bases() {
    if [[ -n ${EPICS_BASE:-} ]]; then
        local -a listed
        read -r -a listed <<<"$EPICS_BASE"
        printf '%s\n' "${listed[@]}"
        return
    fi
    have_shared_epics || {
        echo "no EPICS Base: set EPICS_BASE or provide ../shared/epics" >&2
        return 1
    }
    local release
    for release in $(tested_releases); do
        shared_build build-base.sh "$release" || return 1
    done
}

base_release() {
    sed -n 's/^#define EPICS_VERSION_STRING *"EPICS \(.*\)"/\1/p' \
        "$1/include/epicsVersion.h"
}

# The optional support modules (asyn, StreamDevice, autosave) for Base $1
# of release $2, as RELEASE lines: those of OSTREL_SUPPORT_RELEASE (a file
# of such lines) when set, else built from ../shared/epics when it has
# build-module.sh and its Base of that release is $1, else none.
support_modules() {
    local base=$1 release=$2
    if [[ -n ${OSTREL_SUPPORT_RELEASE:-} ]]; then
        cat "$OSTREL_SUPPORT_RELEASE"
        return
    fi
    [[ -x $shared_epics/build-module.sh ]] || return 0
    local cached
    cached=$(shared_build build-base.sh "$release") || return 1
    [[ $(cd "$cached" && pwd -P) == $(cd "$base" && pwd -P) ]] || return 0
    local asyn stream autosave
    asyn=$(shared_build build-module.sh asyn "$release") || return 1
    stream=$(shared_build build-module.sh StreamDevice "$release") || return 1
    autosave=$(shared_build build-module.sh autosave "$release") || return 1
    echo "ASYN = $asyn"
    echo "STREAM = $stream"
    echo "AUTOSAVE = $autosave"
}

# Copies the tree's sources (scripts/source-files: no .git needed) into the
# empty folder $1.
copy_sources() {
    (cd "$root" && scripts/source-files | xargs -0 cp -p --parents -t "$1")
}

# Writes the RELEASE.local of a module top $1 for Base $2: EPICS_BASE and
# the support modules.
write_release_local() {
    local top=$1 base=$2
    {
        echo "EPICS_BASE = $base"
        support_modules "$base" "$(base_release "$base")"
    } >"$top/configure/RELEASE.local.tmp" &&
        mv "$top/configure/RELEASE.local.tmp" "$top/configure/RELEASE.local"
}

# Builds the module from a fresh copy of the tree in $2/epics-RELEASE
# against Base $1 and prints the copy's path; make's output is in its
# make.log.
build_module() {
    local base=$1 release tree
    [[ -f $base/include/epicsVersion.h ]] || {
        echo "$base is not a built EPICS Base" >&2
        return 1
    }
    release=$(base_release "$base")
    tree=$2/epics-$release
    rm -rf "$tree"
    mkdir -p "$tree"
    copy_sources "$tree" || return 1
    write_release_local "$tree" "$base" || return 1
    make -C "$tree" -j"$(nproc)" >"$tree/make.log" 2>&1 || {
        tail -n 40 "$tree/make.log" >&2
        echo "the module's build against $base failed ($tree/make.log)" >&2
        return 1
    }
    echo "$tree"
}

# The module built against Base $1 for a benchmark: OSTREL_BENCH_TREE when
# that names one already built against it (scripts/check-ioc's), else
# build_module's copy under $2.
bench_tree() {
    if [[ -n ${OSTREL_BENCH_TREE:-} ]]; then
        echo "$OSTREL_BENCH_TREE"
    else
        build_module "$@"
    fi
}

# timed NAME COMMAND...: runs the command, then says how long it took.
timed() {
    local name=$1 start=$SECONDS status=0
    shift
    "$@" || status=$?
    if ((status == 0)); then
        echo "--- $name: done in $((SECONDS - start)) s"
    else
        echo "--- $name: FAILED after $((SECONDS - start)) s"
    fi
    return $status
}
