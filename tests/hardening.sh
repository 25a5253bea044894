# shellcheck shell=bash
# The hardening of a shipped program, read back from the file (cmake/hardening.cmake says
# what each build asks for), sourced by hardening_test.sh and the package tests. Each check
# is counted with verdict (tests/net/netns.sh, sourced first) and names the property.
#
# The sourcing script runs under `set -eEuo pipefail` with its trap on ERR; a tool that fails
# to read the file ends it, naming the command.

# cache_value BUILD NAME: a value of the build's CMake cache.
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# hardened_build BUILD: the build asks for every property (an optimised build without the
# sanitizers: _FORTIFY_SOURCE needs the one and conflicts with the other).
hardened_build() {
  [[ $(cache_value "$1" CMAKE_BUILD_TYPE) =~ ^(Release|RelWithDebInfo|MinSizeRel)$ ]] &&
    [[ ! $(cache_value "$1" VELLORAN_SANITIZE) =~ ^(ON|1|TRUE|YES)$ ]] &&
    [[ ! $(cache_value "$1" VELLORAN_FUZZ) =~ ^(ON|1|TRUE|YES)$ ]]
}

# check_linux_program PROGRAM BUILD: PROGRAM is the program of the Linux build BUILD, as built
# (with its symbols) or as a package ships it (stripped). The build's own binary tools read
# it, and the build's objects tell which functions are the program's own.
check_linux_program() {
  local program=$1 build=$2 readelf objdump objcopy nm machine processor
  readelf=$(cache_value "$build" CMAKE_READELF) objdump=$(cache_value "$build" CMAKE_OBJDUMP)
  objcopy=$(cache_value "$build" CMAKE_OBJCOPY) nm=$(cache_value "$build" CMAKE_NM)
  local built=$build/velloran
  machine=$(LC_ALL=C "$readelf" -hW "$program" | sed -n 's/^ *Machine: *//p')
  case $machine in
    *X86-64*) processor=x86_64 ;;
    AArch64) processor=aarch64 ;;
    ARM) processor=arm ;;
    *S/390*) processor=s390x ;;
    *) processor="unknown ($machine)" ;;
  esac
  printf 'hardening of %s (%s)\n' "$program" "$processor"

  local header dynamic segments symbols
  header=$(LC_ALL=C "$readelf" -hW "$program")
  dynamic=$(LC_ALL=C "$readelf" -dW "$program")
  segments=$(LC_ALL=C "$readelf" -lW "$program")
  symbols=$(LC_ALL=C "$readelf" --dyn-syms -W "$program")
  verdict "$(grep -qE 'Type: +DYN \(Position-Independent' <<<"$header" &&
    grep -qE 'FLAGS_1\) +Flags:.* PIE( |$)' <<<"$dynamic" && echo yes)" \
    "PIE: a position-independent executable, flagged PIE" \
    "$(grep -E 'Type:|FLAGS' <<<"$header$dynamic" || true)"
  # The stack segment's flags: read and write, never execute.
  verdict "$(grep -qE '^ *GNU_STACK( +[^ ]+){5} +RW +' <<<"$segments" && echo yes)" \
    "NX: the stack is not executable" "$(grep GNU_STACK <<<"$segments" || echo 'no GNU_STACK')"
  verdict "$(grep -qE '^ *GNU_RELRO ' <<<"$segments" && echo yes)" \
    "RELRO: relocated data made read-only after start-up (GNU_RELRO)"
  verdict "$(grep -qE '\(FLAGS\) +.*BIND_NOW|FLAGS_1\) +Flags:.* NOW( |$)' <<<"$dynamic" &&
    echo yes)" "BIND_NOW: every symbol bound at start-up, so all of RELRO stays read-only" \
    "$(grep -E 'FLAGS' <<<"$dynamic" || echo 'no FLAGS entries')"
  verdict "$(grep -qE ' UND __stack_chk_fail(@|$)' <<<"$symbols" && echo yes)" \
    "stack protector: the program calls __stack_chk_fail"
  local fortified
  fortified=$(grep -oE ' UND __[a-z0-9_]+_chk(@|$)' <<<"$symbols" | tr -d ' @' | sed 's/^UND//' |
    sort -u | paste -sd " " || true)
  verdict "$([ -n "$fortified" ] && echo yes)" \
    "_FORTIFY_SOURCE: the C library's checked calls (${fortified:-none})"

  # The options that each object of ours was compiled with (-frecord-gcc-switches): one
  # line for each distinct set. What leaves no other mark in the code shows here.
  local record wanted option line missing
  record=$(LC_ALL=C "$readelf" -p .GCC.command.line "$program" 2>&1 |
    sed -n 's/^ *\[ *[0-9a-f]*\]  //p' | grep '^GNU C++' || true)
  verdict "$([ -n "$record" ] && echo yes)" \
    "the program records its objects' compiler options (.GCC.command.line)"
  wanted=(-fstack-protector-strong -fstack-clash-protection -fPIE)
  case $processor in
    x86_64) wanted+=(-fcf-protection=full) ;;
    aarch64) wanted+=(-mbranch-protection=standard) ;;
  esac
  for option in "${wanted[@]}"; do
    missing=''
    while IFS= read -r line; do
      [[ " $line " == *" $option "* ]] || missing+="$line; "
    done <<<"$record"
    verdict "$([ -n "$record" ] && [ -z "$missing" ] && echo yes)" \
      "every object of ours compiled with $option" "without it: ${missing:-(no record)}"
  done

  # The instructions that control-flow protection adds, at the entry of each of the
  # program's own global functions: the symbols of the build's objects and program say
  # where they are. A packaged program is the build's stripped: the same code.
  if [ "$program" != "$built" ]; then
    local work_text status=0
    work_text=$(mktemp -d)
    "$objcopy" -O binary --only-section=.text "$program" "$work_text/program"
    "$objcopy" -O binary --only-section=.text "$built" "$work_text/built"
    cmp -s "$work_text/program" "$work_text/built" || status=$?
    rm -rf "$work_text"
    verdict "$([ "$status" -eq 0 ] && echo yes)" "its code is the build's program's, byte for byte" \
      "cmp status $status against $built"
  fi
  local objects=() ours entries count=0 unmarked=''
  # The program's own objects and the libraries of ours that it links.
  mapfile -t objects < <(find "$build/CMakeFiles/velloran.dir" -name '*.o'
    ls "$build"/libvelloran_*.a)
  ours=$("$nm" --defined-only "${objects[@]}" | awk '$2 == "T" { print $3 }' | sort -u)
  # Each function's name and its first instruction.
  entries=$("$objdump" -d --no-show-raw-insn "$built" | awk '
    /^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3); pending = 1; next }
    pending && /^ *[0-9a-f]+:\t/ { sub(/^ *[0-9a-f]+:\t/, ""); gsub(/[ \t]+/, " "); print name "\t" $0; pending = 0 }')
  local name first shown=0
  case $processor in
    x86_64 | aarch64)
      while IFS=$'\t' read -r name first; do
        grep -qxF -- "$name" <<<"$ours" || continue
        count=$((count + 1))
        case $processor:$first in
          x86_64:endbr64*) ;;
          # A landing pad for indirect calls: BTI, or PACIASP, which serves as one.
          aarch64:"bti c"* | aarch64:paciasp*) ;;
          *)
            shown=$((shown + 1))
            [ "$shown" -le 5 ] && unmarked+="$name ($first); "
            ;;
        esac
      done <<<"$entries"
      [ "$shown" -le 5 ] || unmarked+="and $((shown - 5)) more"
      if [ "$processor" = x86_64 ]; then
        verdict "$([ "$count" -gt 0 ] && [ -z "$unmarked" ] && echo yes)" \
          "IBT: each of the program's $count global functions begins with endbr64" \
          "without: ${unmarked:-none}"
      else
        verdict "$([ "$count" -gt 0 ] && [ -z "$unmarked" ] && echo yes)" \
          "BTI: each of the program's $count global functions begins with a landing pad (bti c, paciasp)" \
          "without: ${unmarked:-none}"
        local signed
        signed=$("$objdump" -d --no-show-raw-insn "$built" | grep -cE $'\tpaciasp' || true)
        verdict "$([ "$signed" -gt 0 ] && echo yes)" \
          "PAC: return addresses signed ($signed functions begin with paciasp)"
      fi
      # The program-wide marks, which the linker sets only when every object carries them:
      # shown, not required, since the C library's start files carry none (Debian 12).
      local property why="none: not every object linked in carries it (the C library's start files do not)"
      property=$(LC_ALL=C "$readelf" -nW "$program" | grep -E 'feature' || true)
      printf 'note: the program-wide %s property (.note.gnu.property): %s\n' \
        "$([ "$processor" = x86_64 ] && echo 'IBT/SHSTK' || echo 'BTI/PAC')" "${property:-$why}"
      ;;
    *)
      printf 'note: no control-flow protection on %s: its compiler offers none\n' "$processor"
      ;;
  esac
}

# check_windows_program EXE OBJDUMP MAP: EXE as its build made it, read with its machine's
# objdump; MAP, the linker's map of that link, says where the stack protector's routine is.
check_windows_program() {
  local exe=$1 objdump=$2 map=$3 headers sections bits
  printf 'hardening of %s\n' "$exe"
  if [ ! -f "$map" ]; then
    verdict no "the linker's map of the program is there" "missing: $map"
    return
  fi
  headers=$("$objdump" -p "$exe")
  sections=$("$objdump" -h "$exe")
  if [[ $headers == *"file format pei-x86-64"* ]]; then bits=64; else bits=32; fi
  local flag
  for flag in DYNAMIC_BASE NX_COMPAT TERMINAL_SERVICE_AWARE; do
    verdict "$(grep -qE "^[[:space:]]+$flag\$" <<<"$headers" && echo yes)" "$flag" \
      "$(grep -A6 '^DllCharacteristics' <<<"$headers" | tr -s '\t\n' '  ')"
  done
  if [ "$bits" = 64 ]; then
    verdict "$(grep -qE '^[[:space:]]+HIGH_ENTROPY_VA$' <<<"$headers" && echo yes)" HIGH_ENTROPY_VA
  fi
  verdict "$(grep -qE '^ *[0-9]+ \.reloc +0*[1-9a-f]' <<<"$sections" && echo yes)" \
    "relocations kept (.reloc), so that ASLR can move the program"
  verdict "$(grep -qE '^ *[0-9]+ \.debug' <<<"$sections" || echo yes)" \
    "stripped: no debugging information" "$(grep -E '\.debug' <<<"$sections" || true)"
  local symbols
  symbols=$("$objdump" -t "$exe" 2>&1 || true)
  verdict "$(grep -qx 'no symbols' <<<"$symbols" && echo yes)" "stripped: no symbol table" \
    "$(sed -n 1,5p <<<"$symbols")"

  # The map must be of this very link: its entry point where the header says.
  local base entry mapped
  base=$(sed -n 's/^ImageBase[[:space:]]*//p' <<<"$headers")
  entry=$(sed -n 's/^AddressOfEntryPoint[[:space:]]*//p' <<<"$headers")
  mapped=$(awk '$2 == "mainCRTStartup" { print $1; exit }' "$map")
  verdict "$([ -n "$mapped" ] && [ -n "$base" ] && [ -n "$entry" ] &&
    [ "$((mapped))" -eq "$((0x$base + 0x$entry))" ] && echo yes)" \
    "the linker's map is of this program (entry point at ${mapped:-?})" \
    "header: ImageBase ${base:-?}, AddressOfEntryPoint ${entry:-?}"
  # The stack protector's failure routine, and the protected functions that call it.
  local fail calls body
  fail=$(awk '$2 == "__stack_chk_fail" { print $1; exit }' "$map")
  if [ -z "$fail" ]; then
    verdict no "stack protector: the program has a failure routine" \
      "the linker's map names no __stack_chk_fail"
    return
  fi
  fail=$(printf '%x' "$((fail))")
  local disassembly
  disassembly=$("$objdump" -d "$exe")
  calls=$(grep -cE $'\tcall +0x'"$fail"'$' <<<"$disassembly" || true)
  verdict "$([ "$calls" -gt 0 ] && echo yes)" \
    "stack protector: the failure routine (at 0x$fail) is called from $calls places"
  # Ours, which ends the process with STATUS_STACK_BUFFER_OVERRUN, not libssp's.
  body=$(grep -A8 -E "^ *$fail:" <<<"$disassembly" || true)
  verdict "$([[ $body == *0xc0000409* ]] && echo yes)" \
    "stack protector: its failure routine is the program's own (ends the process with 0xc0000409)" \
    "$(sed -n 1,8p <<<"$body")"
}
