#!/bin/sh
# Lists the undefined dynamic symbols of a driver image and fails on any that the platform
# does not provide: the image may use only the compiler's memory builtins from outside,
# plus the sanitizer runtime in a sanitizer build.
set -eu
image="$1"
unexpected=$(nm -D --undefined-only "$image" | awk '{print $NF}' | sed 's/@.*//' |
  grep -v -E '^(memcpy|memset|memmove|memcmp|__cxa_finalize|__gmon_start__|_ITM_(de)?registerTMCloneTable|__stack_chk_fail)$' |
  grep -v -E '^(__asan_|__ubsan_|__sanitizer_|__lsan_)' || true)
if [ -n "$unexpected" ]; then
  echo "driver image $image imports symbols the platform does not provide:"
  echo "$unexpected"
  exit 1
fi
echo "driver image imports: only the platform"
