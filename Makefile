# Front door: `make demo` and `make test` do every set-up step on a fresh machine.
PRESETS := host i386

.PHONY: deps build test demo bench clean $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS))

deps:
	bash cmake/deps.sh

build: $(addprefix build-,$(PRESETS))

build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $*

test-%: build-%
	ctest --preset $*

test: deps
	$(MAKE) test-host test-i386

demo: deps build-host
	bash tools/demo.sh build/host

bench: deps build-host
	bash bench/run.sh build/host

clean:
	rm -rf build
