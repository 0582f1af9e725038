# Two entry points: `make run` builds and runs the self-test, `make test`
# builds and runs every test through CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all configure build run test deps clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target ryn-driver-selftest
	./$(BUILD)/ryn-driver-selftest

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Installs the build's system packages (Debian); .ci/run calls it.
deps:
	./.ci/install-deps

clean:
	rm -rf $(BUILD)
