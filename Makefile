# Wraps CMake. `make demo` runs the bundled example, `make test` every test (plain, then again with
# AddressSanitizer+UBSan and with ThreadSanitizer), `make check` the plain tests only, `make bench`
# the benchmark, `make docs` the API documentation. Each first installs what is missing (as root)
# and configures the build.
BUILD ?= build
JAVA_HOME ?= /usr/lib/jvm/java-17-openjdk-amd64
export JAVA_HOME
JAVA := $(JAVA_HOME)/bin/java
JOBS ?= $(shell nproc)
SANITIZE ?=
# A JDK 25 to run the real-JVM tests on as well (found under /usr/lib/jvm when unset).
JDK25_HOME ?=
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build demo check test bench docs clean

all: build

deps:
	@scripts/ensure-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DJAVA_HOME=$(JAVA_HOME) -DQUILLHAVEN_SANITIZE=$(SANITIZE) \
	  -DJDK25_HOME=$(JDK25_HOME) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The bundled example, profiled whole by the launcher: a flame graph and a call tree whose paths end
# in the allocated types, a table by type with object counts, and the allocation sites.
DEMO_OUT := $(abspath $(BUILD))/demo
DEMO_RUN := $(JAVA) -agentpath:$(abspath $(BUILD))/libQuillhaven.so \
	  -cp $(BUILD)/quillhaven.jar:$(BUILD)/quillhaven-examples.jar orvelle.quillhaven.Launcher
demo: build
	@mkdir -p $(DEMO_OUT)
	@echo "== What a few snippets allocate on their thread, by type:"
	@$(JAVA) -agentpath:$(abspath $(BUILD))/libQuillhaven.so \
	  -cp $(BUILD)/quillhaven.jar:$(BUILD)/quillhaven-examples.jar orvelle.quillhaven.examples.Demo
	@$(DEMO_RUN) --by tree --threads main --title "WordReport: allocations by call path" \
	  --out $(DEMO_OUT)/word-report-flamegraph.html orvelle.quillhaven.examples.WordReport 2>$(DEMO_OUT)/word-report-tree.txt
	@$(DEMO_RUN) --by tree --threads main --out $(DEMO_OUT)/word-report.folded \
	  orvelle.quillhaven.examples.WordReport >/dev/null 2>&1
	@$(DEMO_RUN) --by type --threads main --out $(DEMO_OUT)/word-report-types.txt orvelle.quillhaven.examples.WordReport >/dev/null \
	  2>/dev/null
	@$(DEMO_RUN) --by sites --threads main --out $(DEMO_OUT)/word-report-sites.txt orvelle.quillhaven.examples.WordReport >/dev/null \
	  2>/dev/null
	@# The same program, unchanged and without Quillhaven on its class path, profiled by the agent's options.
	@$(JAVA) -agentpath:$(abspath $(BUILD))/libQuillhaven.so=by=total,threads=main,out=$(DEMO_OUT)/word-report-total.txt \
	  -cp $(BUILD)/quillhaven-examples.jar orvelle.quillhaven.examples.WordReport >/dev/null
	@echo
	@echo "== WordReport, profiled by the launcher (main thread). Bytes and objects by type:"
	@head -n 8 $(DEMO_OUT)/word-report-types.txt
	@echo
	@echo "== The call tree, each path ending in the type it allocated (new ...), first lines:"
	@sed -n '2,14p' $(DEMO_OUT)/word-report-tree.txt
	@echo
	@echo "== Allocation sites: the methods that allocate the most themselves, over all callers:"
	@head -n 12 $(DEMO_OUT)/word-report-sites.txt
	@echo
	@echo "Flame graph (open in a browser; search, inverted view): $(DEMO_OUT)/word-report-flamegraph.html"
	@echo "Call tree as text:                 $(DEMO_OUT)/word-report-tree.txt"
	@echo "Collapsed stacks (a --baseline for a later run): $(DEMO_OUT)/word-report.folded"
	@echo "Bytes and objects by type:         $(DEMO_OUT)/word-report-types.txt"
	@echo "Allocation sites:                  $(DEMO_OUT)/word-report-sites.txt"
	@echo "Total, by the agent's options:     $(DEMO_OUT)/word-report-total.txt"

check: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The sanitizer builds run the same tests against an instrumented library preloaded into the test
# JVMs; any sanitizer report fails its test.
test: check
	@$(MAKE) check BUILD=$(BUILD)-asan SANITIZE=address
	@$(MAKE) check BUILD=$(BUILD)-tsan SANITIZE=thread

bench: build
	@cmake --build $(BUILD) --target bench_run

# The Javadoc of the public API: the core jar and the JUnit 5 extension.
docs: configure
	@cmake --build $(BUILD) --target docs
	@echo "API documentation: $(abspath $(BUILD))/docs/index.html"

clean:
	rm -rf $(BUILD)
