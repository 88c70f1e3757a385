# shellcheck shell=bash disable=SC2154
# Sourced by scripts/check-ioc, scripts/bench-ioc and scripts/load: the
# EPICS Bases to use, and the module built against each in a copy of the
# tree. Needs $root, the top of the repository.

# The Bases: EPICS_BASE (one path or several separated by spaces), else the
# releases given as arguments, built from ../shared/epics (reused from the
# cache).
epics_bases() {
    if [[ -n ${EPICS_BASE:-} ]]; then
        local -a listed
        read -r -a listed <<<"$EPICS_BASE"
        printf '%s\n' "${listed[@]}"
        return
    fi
    local builder=$root/../shared/epics/build-base.sh release
    [[ -x $builder ]] || {
        echo "no EPICS Base: set EPICS_BASE or provide ../shared/epics" >&2
        return 1
    }
    for release in "$@"; do
        "$builder" "$release" | tail -n 1
    done
}

base_release() {
    sed -n 's/^#define EPICS_VERSION_STRING *"EPICS \(.*\)"/\1/p' \
        "$1/include/epicsVersion.h"
}

# The optional support modules (asyn, StreamDevice, autosave) for Base $1
# of release $2, as RELEASE lines: those of OSTREL_SUPPORT_RELEASE (a file
# of such lines) when set, else built from ../shared/epics when it has
# build-module.sh, else none.
support_modules() {
    local base=$1 release=$2 builder=$root/../shared/epics/build-module.sh
    if [[ -n ${OSTREL_SUPPORT_RELEASE:-} ]]; then
        cat "$OSTREL_SUPPORT_RELEASE"
        return
    fi
    [[ -x $builder ]] || return 0
    # Built against the shared cache's Base of that release only.
    local cached
    cached=$("$root/../shared/epics/build-base.sh" "$release" | tail -n 1) || return 1
    [[ $(cd "$cached" && pwd -P) == $(cd "$base" && pwd -P) ]] || return 0
    local asyn stream autosave
    asyn=$("$builder" asyn "$release" | tail -n 1) || return 1
    stream=$("$builder" StreamDevice "$release" | tail -n 1) || return 1
    autosave=$("$builder" autosave "$release" | tail -n 1) || return 1
    echo "ASYN = $asyn"
    echo "STREAM = $stream"
    echo "AUTOSAVE = $autosave"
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
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp -p --parents -t "$tree")
    {
        echo "EPICS_BASE = $base"
        support_modules "$base" "$release"
    } >"$tree/configure/RELEASE.local" || return 1
    make -C "$tree" -j8 >"$tree/make.log" 2>&1 || {
        tail -n 40 "$tree/make.log" >&2
        echo "the module's build against $base failed ($tree/make.log)" >&2
        return 1
    }
    echo "$tree"
}
