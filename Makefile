# Front door: `make demo` and `make test` do every set-up step on a fresh machine.
.PHONY: deps build build-host build-i386 build-sanitizers build-asan build-ubsan build-fuzz \
	test test-host test-i386 test-asan test-sanitizers fuzz fuzz-smoke stress demo bench clean

# Seconds per fuzz target: `make fuzz` runs long, `make test` and
# `make fuzz-smoke` briefly.
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 20
# Seconds of each long allocator stress run of `make stress`.
STRESS_SECONDS ?= 180

deps:
	bash cmake/deps.sh

build: build-host build-i386

# AddressSanitizer with UndefinedBehaviorSanitizer over everything but the
# allocator, which replaces malloc; UndefinedBehaviorSanitizer alone over the
# allocator and the launcher that links it; clang's libFuzzer for fuzz/.
build-sanitizers: build-asan build-ubsan

# One preset each: configure, then build.
build-host build-i386 build-asan build-ubsan build-fuzz: build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $*

test-host: build-host
	ctest --preset host

test-i386: build-i386
	ctest --preset i386

# Everything is built before anything is tested, so a compile error on one
# target never hides behind test failures of another. The fuzz preset's
# tests are a short run of each fuzz target after its kept inputs. The demo
# runs last, so a broken main job fails the run too.
test: build build-sanitizers build-fuzz
	ctest --preset fuzz
	ctest --preset asan
	ctest --preset ubsan
	ctest --preset i386
	ctest --preset host
	bash tools/demo.sh build/host

test-asan: build-asan
	ctest --preset asan

test-sanitizers: build-sanitizers
	ctest --preset asan
	ctest --preset ubsan

fuzz-smoke: build-fuzz
	bash fuzz/run.sh build/fuzz $(FUZZ_SMOKE_SECONDS)

fuzz: build-fuzz
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# Minutes of allocator stress: on its own with eight arenas, and inside the
# launcher with the stand-in runtime.
stress: build-host
	MALLOC_OPTIONS=NNN STRESS_ARENAS=8 build/host/tests/stress/alloc_stress $(STRESS_SECONDS) 16 32
	MALLOC_OPTIONS=NNN STRESS_SECONDS=$(STRESS_SECONDS) STRESS_THREADS=16 STRESS_FORKS=32 \
	  bash tests/stress/launcher_stress.sh build/host/stage build/host/tests/stress/liballoc_stress_lib.so

demo: build-host
	bash tools/demo.sh build/host

bench: build-host
	bash bench/run.sh build/host

clean:
	rm -rf build
