# The README's two commands: `make run` starts the application, `make test` installs what is
# missing, builds and passes every test (plain build, then ASan+UBSan build, then a short fuzz run).

JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD?= build-bench
PKG_BUILD  ?= build-package
FUZZ_SECONDS ?= 20
CMAKE_GEN  := -G Ninja

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp' 2>/dev/null)

.PHONY: all deps configure build run test test-plain test-asan fuzz package format format-check bench clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	exec $(BUILD)/src/VorlixMenuBar/vorlix-menubar

test: deps format-check package test-plain test-asan fuzz
	@echo "make test: all suites passed"

# The package test (label "package") checks the .deb that `make package` left in $(PKG_BUILD);
# here it must find one, where a bare ctest run without a package skips it. As root (CI) the
# privilege-dependent suites run once more as an unprivileged user, so both sides are tested.
test-plain: build
	VORLIX_PACKAGE_REQUIRED=1 ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if [ "$$(id -u)" = 0 ]; then bash scripts/ci-user.sh $(BUILD); fi

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORLIX_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# A bounded fuzz run of the heat-state reader on a copy of the seed corpus, so that the
# committed seeds are never rewritten by the fuzzer.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
		-DVORLIX_FUZZ=ON -DVORLIX_BUILD_APP=OFF -DVORLIX_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target heat_state_fuzz
	rm -rf $(FUZZ_BUILD)/corpus && mkdir -p $(FUZZ_BUILD)/corpus
	cp tests/fixtures/fuzz/heat-state/* $(FUZZ_BUILD)/corpus/
	$(FUZZ_BUILD)/tests/fuzz/heat_state_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
		-timeout=5 -rss_limit_mb=2048 -print_final_stats=1 $(FUZZ_BUILD)/corpus

# The Debian package: a Release build for /usr with Debian's own flags (-O2 and hardening;
# their -O2 replaces CMake's -O3, which GCC 12 misreads in std::string code), stripped by
# CPack, its library dependencies from dpkg-shlibdeps. Install it with
# `sudo apt install ./$(PKG_BUILD)/vorlix_*.deb`.
package: deps
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	cmake -S . -B $(PKG_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DVORLIX_BUILD_TESTS=OFF -DVORLIX_TEST_SEAMS=OFF -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
		-DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(PKG_BUILD) -j $(JOBS)
	rm -f $(PKG_BUILD)/vorlix_*.deb
	cd $(PKG_BUILD) && cpack -G DEB
	@ls $(PKG_BUILD)/vorlix_*.deb

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run -Werror $(FORMAT_FILES) && echo "format-check: $(words $(FORMAT_FILES)) files clean"

bench:
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVORLIX_BUILD_APP=ON \
		-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks vorlix-menubar
	@for b in $(BENCH_BUILD)/bench/*_bench; do echo "== $$b"; "$$b"; done
	@echo "== bench/idle_vs_conky.py"
	@python3 bench/idle_vs_conky.py --app $(BENCH_BUILD)/src/VorlixMenuBar/vorlix-menubar --fixtures tests/fixtures

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(PKG_BUILD)
