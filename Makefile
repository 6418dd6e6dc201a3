# The two commands of the project: `make test` (everything CI runs) and `make demo`.
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build build-asan test test-default test-asan demo format clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

build-asan: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

test-default: build
	@ctest --preset default -j $(JOBS)

test-asan: build-asan
	@ctest --preset asan -j $(JOBS)

test: test-default test-asan

demo: build
	@build/default/tools/vrnic/vrnic run --capture build/demo.pcap

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	@rm -rf build
