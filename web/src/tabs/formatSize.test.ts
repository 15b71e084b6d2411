import { expect, it } from "vitest";
import { formatSize } from "./formatSize";

it.each([
  [0, "0 B"],
  [1023, "1023 B"],
  [1024, "1.0 KB"],
  [1280, "1.3 KB"],
  [1048575, "1024.0 KB"],
  [1048576, "1.0 MB"],
  [1572864, "1.5 MB"],
  [5 * 1024 ** 3, "5120.0 MB"],
])("formatSize(%i) is %j", (n, text) => {
  expect(formatSize(n)).toBe(text);
});
