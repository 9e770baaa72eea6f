# Front door of the project. CMake does the building; this file only names
# the build trees, configures each one the first time, and runs things:
#
#   make deps    install the missing Debian packages (scripts/install-deps.sh)
#                and the tests' npm packages (scripts/install-node-deps.sh)
#   make build   the release tree build/release (gcc, RelWithDebInfo)
#   make test    every test: release tree, ASan+UBSan tree, TSan tree (tests
#                labelled net), libFuzzer tree (tests labelled fuzz), Windows
#                tree (mingw-w64, its tests under wine); not the tests
#                across hosts labelled net-hosts-pending, which show faults
#                not mended yet
#   make test-hosts-pending  those tests, in the release tree
#   make test-bounded  the tests of resource bounds alone, one at a time
#                in the release tree: those met (label bounded, also run by
#                make test-release) and any not met yet (label
#                bounded-pending, left out of every other target)
#   make demo    the simulated device driven from Octave (scripts/demo.sh)
#   make bench   the benchmark programs, each in a network namespace
#   make package the Debian packages (CPack), built in build/package
#                with the prefix /usr and without tests
#   make package-check  make package, then check the .debs (file lists,
#                dependencies, lintian, apt-get install --simulate; with
#                CLEAN_ROOT=1 an install in a clean Debian root); part of
#                make test
#   make fuzz-long  every fuzzer for 10 million executions in all
#                (tests/fuzz/fuzz-long.sh)
#   make clean   remove the build trees above (not the Windows dependency
#                prefix, which scripts/win-deps.sh keeps in
#                ${XDG_CACHE_HOME:-~/.cache}/zarvo-win)
#
# Each tree is configured only when it has not been yet and then built
# incrementally. Any test failure or sanitizer report fails the target.
# Sanitizer reports are written to <tree>/sanitizer-reports/, so a report
# from a child process a test started fails the run too.

# The trees share the machine's cores; building two at once would only
# make both slower.
.NOTPARALLEL:
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

# Cores to use (make JOBS=4 test to choose); nproc honours taskset.
ifndef JOBS
JOBS := $(shell nproc)
endif
RELEASE := build/release
ASAN := build/asan
TSAN := build/tsan
FUZZ := build/fuzz
PACKAGE := build/package
WINDOWS := build/windows

# The nested build gets its own -j; the outer make's flags must not leak in.
CMAKE_BUILD = env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL cmake --build
CTEST = ctest -j$(JOBS) --output-on-failure --no-tests=error
# Tests that start Octave or load a plug-in, and those that install the
# whole tree (label install), run in the release tree only.
# Tests that show faults not mended yet are left out of every tree: those
# across hosts (label net-hosts-pending; make test-hosts-pending runs them)
# and those of resource bounds (label bounded-pending; make test-bounded).
PENDING = net-hosts-pending|bounded-pending
# The tests of resource bounds (label bounded) measure the processes they
# start: their figures mean something in the release tree only.
NO_OCTAVE = -LE '^(octave|install|bounded|$(PENDING))$$' -E octave

# Reports fail the test at once; log_path collects them per process.
ASAN_OPTS = halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1
UBSAN_OPTS = halt_on_error=1:print_stacktrace=1
TSAN_OPTS = halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan-suppressions.txt

.PHONY: all deps build test test-release test-asan test-tsan test-fuzz test-bounded \
        test-windows test-hosts-pending windows-deps demo bench fuzz-long package package-check clean

all: build

deps:
	@scripts/install-deps.sh
	@scripts/install-node-deps.sh

# ---- configuration, once per tree ------------------------------------------
# The three checking trees also make warnings errors in the project's own
# code (OST_WERROR; generated code is left out). The release tree, which
# `make demo` builds for users, does not: a newer compiler's new warning
# must not stop a user's build.

$(RELEASE)/Makefile:
	CC=gcc CXX=g++ cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN)/Makefile:
	CC=gcc CXX=g++ cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOST_SANITIZE=address,undefined -DOST_BENCH=OFF -DOST_WERROR=ON

$(TSAN)/Makefile:
	CC=gcc CXX=g++ cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOST_SANITIZE=thread -DOST_BENCH=OFF -DOST_WERROR=ON

$(FUZZ)/Makefile:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOST_FUZZ=ON -DOST_SANITIZE=address,undefined -DOST_BENCH=OFF -DOST_WERROR=ON

# The package tree builds what is installed and nothing else: no tests, no
# benchmarks, and GoogleTest may not even be looked for (CMake then notes
# that the switch was not used: nothing asked for GTest).
# Debian's build flags (dpkg-buildflags, every hardening feature on) are
# the packages' flags, as debhelper would set them.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
$(PACKAGE)/Makefile:
	CC=gcc CXX=g++ \
	  CFLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CFLAGS)" \
	  CXXFLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  LDFLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	  cmake -S . -B $(PACKAGE) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
	  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON

# The Windows tree, cross-compiled with mingw-w64. Every switch it takes is
# here; the dependency prefix (libzmq, protobuf and GoogleTest built from
# Debian's source packages) comes from scripts/win-deps.sh, which builds it
# the first time and prints its path. The cross-platform checks use the
# release tree's Linux programs.
WINDOWS_CMAKE = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOST_BENCH=OFF -DOST_WERROR=ON \
  -DOST_LINUX_TREE=$(CURDIR)/$(RELEASE)

$(WINDOWS)/Makefile:
	prefix=$$(JOBS=$(JOBS) scripts/win-deps.sh); \
	cmake -S . -B $(WINDOWS) $(WINDOWS_CMAKE) -DOST_WIN_DEPS="$$prefix"

# ---- building and testing ---------------------------------------------------

build: deps $(RELEASE)/Makefile
	$(CMAKE_BUILD) $(RELEASE) -j$(JOBS)

test: deps test-release test-asan test-tsan test-fuzz package-check test-windows
	@echo "make test: all trees passed"

# run_ctest TREE SANITIZER-ENV CTEST-ARGS: a fresh report folder, ctest, then
# fail if any process wrote a sanitizer report (even one whose test passed).
define run_ctest
	rm -rf $(1)/sanitizer-reports && mkdir -p $(1)/sanitizer-reports
	$(2) $(CTEST) --test-dir $(1) $(3) || status=$$?; \
	reports=$$(ls $(1)/sanitizer-reports); \
	if [ -n "$$reports" ]; then \
	  for r in $$reports; do echo "==== $(1)/sanitizer-reports/$$r"; cat "$(1)/sanitizer-reports/$$r"; done; \
	  echo "make test: sanitizer reports in $(1)/sanitizer-reports" >&2; exit 1; \
	fi; \
	exit $${status:-0}
endef

test-release: build
	$(CTEST) --test-dir $(RELEASE) -LE '^($(PENDING))$$'

# The tests across hosts that still fail on today's code, each a goal.
test-hosts-pending: build
	$(CTEST) --test-dir $(RELEASE) -L '^net-hosts-pending$$'

# One at a time: they measure CPU, wake-ups and memory of the processes
# they start.
test-bounded: build
	ctest --output-on-failure --no-tests=error --test-dir $(RELEASE) -L '^bounded(-pending)?$$'

# asan_env TREE, tsan_env TREE: the sanitizer options for the tests of TREE.
asan_env = ASAN_OPTIONS=$(ASAN_OPTS):log_path=$(CURDIR)/$(1)/sanitizer-reports/asan UBSAN_OPTIONS=$(UBSAN_OPTS):log_path=$(CURDIR)/$(1)/sanitizer-reports/ubsan
tsan_env = TSAN_OPTIONS=$(TSAN_OPTS):log_path=$(CURDIR)/$(1)/sanitizer-reports/tsan

test-asan: deps $(ASAN)/Makefile
	$(CMAKE_BUILD) $(ASAN) -j$(JOBS) --target ost_tests
	$(call run_ctest,$(ASAN),$(call asan_env,$(ASAN)),$(NO_OCTAVE))

test-tsan: deps $(TSAN)/Makefile
	$(CMAKE_BUILD) $(TSAN) -j$(JOBS) --target ost_tests_net
	$(call run_ctest,$(TSAN),$(call tsan_env,$(TSAN)),-L net $(NO_OCTAVE))

test-fuzz: deps $(FUZZ)/Makefile
	$(CMAKE_BUILD) $(FUZZ) -j$(JOBS) --target ost_tests_fuzz
	$(call run_ctest,$(FUZZ),$(call asan_env,$(FUZZ)),-L fuzz)

# The prefix is checked on every run (a no-op once built), so a cleared
# cache is rebuilt rather than failing the configured tree.
windows-deps: deps
	JOBS=$(JOBS) scripts/win-deps.sh >/dev/null

test-windows: deps build windows-deps $(WINDOWS)/Makefile
	$(CMAKE_BUILD) $(WINDOWS) -j$(JOBS)
	$(CTEST) --test-dir $(WINDOWS)

# ---- running ----------------------------------------------------------------

# The demo builds only what it runs (scripts/demo.sh), output to a log.
demo: deps
	@BUILD_DIR=$(CURDIR)/$(RELEASE) JOBS=$(JOBS) scripts/demo.sh

# bench/run.sh runs every benchmark program, each inside scripts/netns-run,
# and prints the results as Markdown; a copy goes to build/release/bench.md.
bench: deps build
	bench/run.sh $(CURDIR)/$(RELEASE) | tee $(RELEASE)/bench.md

# ---- packaging ----------------------------------------------------------------

# MAINTAINER="Name <address>" sets the packages' Maintainer field (by
# default DEBFULLNAME and DEBEMAIL, as Debian's tools take it).
package: deps $(PACKAGE)/Makefile
	$(if $(MAINTAINER),cmake -DZV_DEB_MAINTAINER="$(MAINTAINER)" $(PACKAGE) >/dev/null)
	$(CMAKE_BUILD) $(PACKAGE) -j$(JOBS)
	rm -f $(PACKAGE)/*.deb $(PACKAGE)/*.ddeb
	cd $(PACKAGE) && cpack -G DEB
	@# Debian names its debug symbol packages .deb, CPack .ddeb.
	for f in $(PACKAGE)/*.ddeb; do mv "$$f" "$${f%.ddeb}.deb"; done
	@echo "make package: $$(ls $(PACKAGE)/*.deb)"

# The packages' checks: contents, dependencies, lintian, and an install with
# apt in a clean Debian root where the programs, the plug-ins and the C++
# examples run (scripts/check-package.sh). CLEAN_ROOT=auto (the default)
# makes the root when mmdebstrap is there and says it skips it otherwise;
# 1 requires it, 0 leaves it out.
CLEAN_ROOT ?= auto
package-check: package
	CLEAN_ROOT=$(CLEAN_ROOT) scripts/check-package.sh $(CURDIR)/examples/cpp $$(ls $(PACKAGE)/*.deb)

# The long fuzzing run on the fuzz tree; FUZZ_RUNS and FUZZ_JOBS choose.
fuzz-long: deps $(FUZZ)/Makefile
	$(CMAKE_BUILD) $(FUZZ) -j$(JOBS) --target ost_tests_fuzz
	tests/fuzz/fuzz-long.sh $(CURDIR)/$(FUZZ)

clean:
	rm -rf $(RELEASE) $(ASAN) $(TSAN) $(FUZZ) $(PACKAGE) $(WINDOWS)
