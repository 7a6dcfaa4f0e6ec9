# The allocators the allocator benchmarks compare, for run.sh and
# instructions.sh to source with build set: preload maps each name to the
# library LD_PRELOAD loads (glibc's malloc needs none), order lists the
# names. liborralloc.so of the build beside glibc; Debian's mimalloc and
# tcmalloc where installed; ORRALLOC_WITHOUT_FILL=1 adds the benchmarks'
# copy of liborralloc.so whose frees do not fill the freed memory, to show
# what the fill costs; EXTRA_ALLOCATORS="name=/path/lib.so ..." adds more
# (say, a build to compare with).
libdir=/usr/lib/x86_64-linux-gnu
declare -A preload=([glibc]="" [orralloc]="$build/allocator/liborralloc.so")
order=(glibc orralloc)
for name in mimalloc:libmimalloc.so.2 tcmalloc:libtcmalloc_minimal.so.4; do
  if [ -e "$libdir/${name#*:}" ]; then
    preload[${name%%:*}]=$libdir/${name#*:}
    order+=("${name%%:*}")
  fi
done
if [ "${ORRALLOC_WITHOUT_FILL:-0}" = 1 ]; then
  preload[without_fill]=$build/bench/allocator/liborralloc_without_fill.so
  order+=(without_fill)
fi
for extra in ${EXTRA_ALLOCATORS:-}; do
  preload[${extra%%=*}]=${extra#*=}
  order+=("${extra%%=*}")
done
