#!/usr/bin/env bash
# Checks that the product's folders form layers: every `#include "folder/..."` in a
# product folder and every product library a folder's CMake target links go to the
# folder itself or to a layer below it, never up and never sideways. Each offending
# include is printed as file:line.
#
#   scripts/check_layers.sh [--graph] [root]   check the tree (default: this one);
#                                               --graph also prints which folder
#                                               includes which, with counts
#   scripts/check_layers.sh --self-test [build] show that an upward include, a
#                                               sideways include and an upward link
#                                               fail; given a build folder, also that
#                                               the compiler refuses an upward include
set -euo pipefail

# The layers, bottom first: folder, its library, the folders it links directly.
# A folder may use what its links reach, directly or through each other.
LAYERS='
lib/base    velmarine_base    -
lib/unix    velmarine_unix    lib/base
lib/common  velmarine_common  lib/unix
lib/share   velmarine_share   lib/common
lib/object  velmarine_object  lib/common
updater/ui  updater_ui        -
recovery    updater_recovery  updater/ui lib/common
updater     updater_core      recovery lib/object
app         app_cli           updater
'
# Headers of the OS itself (sockets, polling, serial lines, file descriptors, ...),
# which only lib/unix and lib/base include.
OS_HEADERS='^(sys/.*|netinet/.*|arpa/.*|net/.*|linux/.*|asm/.*|termios|poll|fcntl|unistd|ifaddrs|netdb|signal|dirent|pthread|sched|dlfcn|spawn|pwd|grp|syslog|libudev)\.h$'
# The includes of those headers that have not moved into lib/unix yet, with reasons.
OS_ALLOW=scripts/check_layers_os.allow
# Top-level folders that hold the product: any folder with code in them must be a layer.
PRODUCT_ROOTS='lib updater recovery app'

folders() { awk 'NF { print $1 }' <<<"$LAYERS"; }

# Prints "folder allowed-folder" for every folder and each layer its links reach.
closure() {
    awk '
        NF { order[++n] = $1; for (i = 3; i <= NF; i++) if ($i != "-") link[$1] = link[$1] " " $i }
        function reach(f, from,   k, parts, m) {
            m = split(link[f], parts, " ")
            for (k = 1; k <= m; k++)
                if (!((from, parts[k]) in seen)) { seen[from, parts[k]] = 1; print from, parts[k]; reach(parts[k], from) }
        }
        END { for (j = 1; j <= n; j++) reach(order[j], order[j]) }
    ' <<<"$LAYERS"
}

check_tree() {
    local root=$1 graph=$2 failed=0 files=0
    local allowed
    allowed=$(closure)
    declare -A ok=() rank=() target=() count=()
    local f a i=0
    while read -r f a; do ok["$f $a"]=1; done <<<"$allowed"
    while read -r f t _; do
        [[ -n $f ]] || continue
        rank[$f]=$((i++))
        target[$t]=$f
    done <<<"$LAYERS"

    # Every folder with code under the product roots is a layer.
    local d
    while IFS= read -r d; do
        d=${d#"$root"/}
        if [[ -z ${rank[$d]+x} ]]; then
            echo "$d: folder with code that is no layer (add it to LAYERS in scripts/check_layers.sh)"
            failed=1
        fi
    done < <(for r in $PRODUCT_ROOTS; do
        [[ -d $root/$r ]] && find "$root/$r" \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) -printf '%h\n'
    done | sort -u)

    # Includes: one grep over the layers' own files, one awk over its lines.
    local inc_out
    inc_out=$(
        for from in $(folders); do
            [[ -d $root/$from ]] || continue
            find "$root/$from" -maxdepth 1 \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) -print0
        done | sort -z | xargs -0 -r grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
            awk -v root="$root/" -v layers="$LAYERS" -v allowed="$allowed" '
            function layer(dir,   k, best) {
                best = ""
                for (k = 1; k <= n; k++)
                    if ((dir == f[k] || index(dir, f[k] "/") == 1) && length(f[k]) > length(best)) best = f[k]
                return best
            }
            BEGIN {
                m = split(layers, rows, "\n")
                for (k = 1; k <= m; k++) if (split(rows[k], w, " ") > 0) { f[++n] = w[1]; rank[w[1]] = n }
                m = split(allowed, rows, "\n")
                for (k = 1; k <= m; k++) if (split(rows[k], w, " ") == 2) { ok[w[1], w[2]] = 1; may[w[1]] = may[w[1]] w[2] " " }
            }
            {
                file = $0; sub(/:.*/, "", file); rest = substr($0, length(file) + 2)
                line = rest; sub(/:.*/, "", line)
                inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
                lines++
                if (inc !~ /\//) next
                rel = substr(file, length(root) + 1); from = rel; sub(/\/[^\/]*$/, "", from)
                dir = inc; sub(/\/[^\/]*$/, "", dir)
                to = layer(dir)
                if (to == "") { printf "%s:%s: includes \"%s\", which is in no product layer\n", rel, line, inc; bad = 1; next }
                edge[from " -> " to]++
                if (to == from || (from, to) in ok) next
                printf "%s:%s: %s include of \"%s\" (%s may use: %s)\n", rel, line,
                       (rank[to] > rank[from] ? "upward" : "sideways"), inc, from, may[from]
                bad = 1
            }
            END {
                for (e in edge) printf "EDGE %s %d\n", e, edge[e]
                printf "LINES %d\n", lines
                exit bad
            }'
    ) || failed=1
    while IFS= read -r text; do
        case $text in
        EDGE\ *)
            text=${text#EDGE }
            count["${text% *}"]=${text##* }
            ;;
        LINES\ *) files=${text#LINES } ;;
        *) echo "$text" ;;
        esac
    done <<<"$inc_out"

    # Links: every product library named in a folder library's LINK list or in a
    # target_link_libraries() of a product library, in any product CMakeLists.txt.
    local cm call lib_target lib
    for cm in "$root"/CMakeLists.txt $(for r in $PRODUCT_ROOTS; do [[ -d $root/$r ]] && find "$root/$r" -name CMakeLists.txt; done); do
        while IFS= read -r call; do
            read -r -a words <<<"${call//[()]/ }"
            lib_target=${words[1]:-}
            from=${target[$lib_target]:-}
            [[ -n $from ]] || continue
            for lib in "${words[@]:2}"; do
                to=${target[$lib]:-}
                [[ -n $to && $to != "$from" ]] || continue
                [[ -n ${ok["$from $to"]+x} ]] && continue
                kind=sideways
                ((rank[$to] > rank[$from])) && kind=upward
                echo "${cm#"$root"/}: $kind link $lib_target -> $lib ($from -> $to)"
                failed=1
            done
        done < <(sed 's/#.*//' "$cm" | tr '\n' ' ' |
            grep -oE '(velmarine_folder_library|target_link_libraries)\([^)]*\)' || true)
    done

    # OS headers: only the platform layer (and the base below it) may include them;
    # every other layer reaches the OS through lib/unix. What could not move yet is
    # named, with its reason, in the allow-list; an entry that no longer matches an
    # include is refused too, so the list only shrinks.
    local allow_file=$root/$OS_ALLOW sys_out
    sys_out=$(
        for from in $(folders); do
            [[ $from == lib/base || $from == lib/unix || ! -d $root/$from ]] && continue
            find "$root/$from" -maxdepth 1 \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) -print0
        done | sort -z | xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' |
            awk -v root="$root/" -v allow_file="$allow_file" -v os_re="$OS_HEADERS" '
            BEGIN {
                while ((getline row < allow_file) > 0) {
                    sub(/#.*/, "", row)
                    if (split(row, w, " ") >= 2) { allow[w[1], w[2]] = 1; listed[w[1], w[2]] = w[1] " " w[2] }
                }
            }
            {
                file = $0; sub(/:.*/, "", file); rest = substr($0, length(file) + 2)
                line = rest; sub(/:.*/, "", line)
                inc = rest; sub(/^[^<]*</, "", inc); sub(/>.*/, "", inc)
                if (inc !~ os_re) next
                rel = substr(file, length(root) + 1); from = rel; sub(/\/[^\/]*$/, "", from)
                count[from]++; total++
                if ((rel, inc) in allow) { used[rel, inc] = 1; next }
                printf "%s:%s: OS header <%s> above the platform layer (move the call into lib/unix)\n", rel, line, inc
                bad = 1
            }
            END {
                for (k in listed) if (!(k in used)) {
                    printf "%s: allow-list entry \"%s\" matches no include (remove it)\n", allow_file, listed[k]
                    bad = 1
                }
                for (f in count) printf "SYS %s %d\n", f, count[f]
                printf "SYSTOTAL %d\n", total + 0
                exit bad
            }'
    ) || failed=1
    local sys_total=0
    declare -A sys_count=()
    while IFS= read -r text; do
        case $text in
        SYS\ *)
            text=${text#SYS }
            sys_count["${text% *}"]=${text##* }
            ;;
        SYSTOTAL\ *) sys_total=${text#SYSTOTAL } ;;
        '') ;;
        *) echo "${text#"$root"/}" ;;
        esac
    done <<<"$sys_out"

    if [[ $graph == 1 ]]; then
        echo "OS headers above the platform layer (folder: #include lines, all on $OS_ALLOW):"
        local s
        for s in "${!sys_count[@]}"; do printf '  %-26s %4d\n' "$s" "${sys_count[$s]}"; done | sort
        echo "include graph (folder -> folder: #include lines):"
        local e
        for e in "${!count[@]}"; do printf '  %-26s %4d\n' "$e" "${count[$e]}"; done | sort
    fi
    if ((failed)); then
        echo "check_layers: FAILED"
        return 1
    fi
    echo "check_layers: $(folders | wc -l) layers, $files include lines, no upward or sideways edge," \
        "$sys_total OS header includes above lib/unix (all allow-listed)"
}

self_test() {
    local build=${1:+$(cd "$1" && pwd)} here tmp out status=0
    here=$(cd "$(dirname "$0")/.." && pwd)
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' RETURN
    mkdir -p "$tmp/tree"
    local r
    for r in $PRODUCT_ROOTS CMakeLists.txt; do cp -r "$here/$r" "$tmp/tree/"; done
    mkdir -p "$tmp/tree/scripts"
    cp "$here/$OS_ALLOW" "$tmp/tree/$OS_ALLOW"
    # Each case changes one file of the copy, checks it and puts the file back.
    expect_fail() { # what, file, pattern, change...
        local what=$1 file=$tmp/tree/$2 pattern=$3
        shift 3
        if [[ -e $file ]]; then cp "$file" "$tmp/saved"; else rm -f "$tmp/saved"; fi
        "$@" "$file"
        if out=$(check_tree "$tmp/tree" 0); then
            echo "self-test: $what passed the check"
            status=1
        elif ! grep -q -- "$pattern" <<<"$out"; then
            echo "self-test: $what failed without naming it; output:"
            echo "$out"
            status=1
        else
            echo "self-test: $what refused: $(grep -- "$pattern" <<<"$out")"
        fi
        if [[ -e $tmp/saved ]]; then cp "$tmp/saved" "$file"; else rm -f "$file"; fi
    }
    add_line() { printf '%s\n' "$1" >>"$2"; }
    add_first_include_sys() { sed -i "0,/^#include /s//#include <${1//\//\\/}>\n&/" "$2"; }
    add_first_include() { sed -i "0,/^#include \"/s//#include \"${1//\//\\/}\"\n&/" "$2"; }

    if ! out=$(check_tree "$tmp/tree" 0); then
        echo "self-test: the unchanged copy fails:"
        echo "$out"
        return 1
    fi
    expect_fail "platform header including the updater" lib/unix/aFile.h \
        'lib/unix/aFile.h:[0-9]*: upward include of "updater/Updater.h"' add_first_include updater/Updater.h
    expect_fail "object layer including the log" lib/object/Module.cpp \
        'lib/object/Module.cpp:[0-9]*: upward include of "updater/ui/Log.h"' add_line '#include "updater/ui/Log.h"'
    expect_fail "recovery including the object layer" recovery/NXPSerial.cpp \
        'recovery/NXPSerial.cpp:[0-9]*: sideways include of "lib/object/Link.h"' add_line '#include "lib/object/Link.h"'
    expect_fail "the updater including the sharing server" updater/Updater.cpp \
        'updater/Updater.cpp:[0-9]*: sideways include of "lib/share/aServer.h"' add_line '#include "lib/share/aServer.h"'
    expect_fail "recovery linking the updater" recovery/CMakeLists.txt \
        'upward link updater_recovery -> updater_core' add_line 'target_link_libraries(updater_recovery PUBLIC updater_core)'
    expect_fail "the object layer opening a socket itself" lib/object/Module.cpp \
        'lib/object/Module.cpp:[0-9]*: OS header <sys/socket.h> above the platform layer' \
        add_first_include_sys sys/socket.h
    expect_fail "a stale allow-list entry" "$OS_ALLOW" \
        'allow-list entry "app/Main.cpp termios.h" matches no include' add_line 'app/Main.cpp termios.h stale'
    mkdir -p "$tmp/tree/lib/extra"
    expect_fail "a folder outside the table" lib/extra/x.cpp \
        'lib/extra: folder with code that is no layer' add_line 'int x;'

    if [[ -n $build ]]; then
        # The build itself: a platform file sees the platform's and the base's
        # headers and no others.
        local cxx stage="$build/layers"
        cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
        # Compiled from stdin in the empty temporary folder, so the current
        # folder resolves no quoted include either.
        local flags=(-std=c++20 -fsyntax-only -I"$stage/velmarine_unix" -I"$stage/velmarine_base" -x c++ -)
        cd "$tmp"
        if ! printf '#include "lib/unix/aFile.h"\n' | "$cxx" "${flags[@]}" 2>"$tmp/err"; then
            echo "self-test: a platform file cannot include its own header:"
            cat "$tmp/err"
            status=1
        fi
        if printf '#include "lib/common/aStream.h"\n' | "$cxx" "${flags[@]}" 2>"$tmp/err"; then
            echo "self-test: the compiler let a platform file include the engine"
            status=1
        else
            echo "self-test: compiler refused an upward include: $(grep -m1 'error' "$tmp/err")"
        fi
    fi
    if ((status == 0)); then echo "check_layers self-test: passed"; fi
    return $status
}

case ${1:-} in
--self-test) self_test "${2:-}" ;;
--graph) check_tree "${2:-$(cd "$(dirname "$0")/.." && pwd)}" 1 ;;
*) check_tree "${1:-$(cd "$(dirname "$0")/.." && pwd)}" 0 ;;
esac
