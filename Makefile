# Front door: `make demo` and `make test` do every set-up step on a fresh machine.
.PHONY: deps build build-host build-i386 test test-host test-i386 demo bench clean

deps:
	bash cmake/deps.sh

build: build-host build-i386

build-host: deps
	cmake --preset host >/dev/null
	cmake --build --preset host

build-i386: deps
	cmake --preset i386 >/dev/null
	cmake --build --preset i386

test-host: build-host
	ctest --preset host

test-i386: build-i386
	ctest --preset i386

# Both targets are built before either is tested, so a compile error on
# one never hides behind test failures of the other.
test: build
	ctest --preset host
	ctest --preset i386

demo: build-host
	bash tools/demo.sh build/host

bench: build-host
	bash bench/run.sh build/host

clean:
	rm -rf build
