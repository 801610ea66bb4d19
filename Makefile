# Thin front end over CMake presets; see scripts/.
.PHONY: demo test clean

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

clean:
	rm -rf build
