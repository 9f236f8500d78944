# Entry points: `make run`, `make test`, `make bench`, `make tsan`, `make format`,
# `make format-check`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
EXAMPLE_CONFIG := examples/orvane.json

.PHONY: all deps build release test tsan bench run format format-check clean

all: build

deps:
	@bash scripts/install-deps.sh

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=address,undefined

build: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

test: build
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=thread

tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=ON

release: build/release/build.ninja
	cmake --build build/release -j $(JOBS)

bench: release
	@for b in build/release/bench/bench_*; do echo "== $$b"; $$b --benchmark_counters_tabular=true || exit 1; done

ORVANE := ./build/release/cmd/orvane/orvane
WEBDAV_ADDR ?= 127.0.0.1:8080

# Starts the example provider and serves the example tree over WebDAV until
# Ctrl-C; both processes end together.
run: release
	$(ORVANE) version
	$(ORVANE) validate -config $(EXAMPLE_CONFIG)
	@python3 examples/provider.py & provider=$$!; \
	trap 'kill $$provider 2>/dev/null' EXIT INT TERM; \
	echo "orvane: serving the example tree on http://$(WEBDAV_ADDR)/ (Ctrl-C stops)"; \
	$(ORVANE) webdav -addr $(WEBDAV_ADDR) -config $(EXAMPLE_CONFIG) -put-creates

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check: | deps
	@bash scripts/check-format.sh

clean:
	rm -rf build
