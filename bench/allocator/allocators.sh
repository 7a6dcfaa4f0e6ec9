# The allocators the allocator benchmarks compare, for run.sh and
# instructions.sh to source with build set: preload maps each name to the
# library LD_PRELOAD loads (glibc's malloc needs none), order lists the
# names. liborralloc.so of the build beside glibc; Debian's mimalloc and
# tcmalloc where installed; ORRALLOC_WITHOUT_FILL=1 adds the benchmarks'
# copy of liborralloc.so whose frees do not fill the freed memory, to show
# what the fill costs, and ORRALLOC_WITHOUT_CHECKS=1 the copy whose
# consistency checks never stop the process, to show what they cost, and
# ORRALLOC_WITHOUT_BOTH=1 the copy without either, to show what the two
# cost together; EXTRA_ALLOCATORS="name=/path/lib.so ..." adds more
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
for guarantee in fill checks both; do
  switch=ORRALLOC_WITHOUT_${guarantee^^}
  if [ "${!switch:-0}" = 1 ]; then
    preload[without_$guarantee]=$build/bench/allocator/liborralloc_without_$guarantee.so
    order+=("without_$guarantee")
  fi
done
for extra in ${EXTRA_ALLOCATORS:-}; do
  preload[${extra%%=*}]=${extra#*=}
  order+=("${extra%%=*}")
done
