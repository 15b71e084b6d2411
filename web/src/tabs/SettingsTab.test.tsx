import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsTab } from "./SettingsTab";

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const field = () => screen.getByLabelText("Backend URL") as HTMLInputElement;
const button = () => screen.getByRole("button");

describe("SettingsTab", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("starts with the store's address and shows the default as placeholder", () => {
    const { rerender } = render(<SettingsTab backendUrl="http://srv:8080" onBackendUrlChange={vi.fn()} />);
    expect(field().value).toBe("http://srv:8080");
    expect(field()).toHaveAttribute("type", "url");
    expect(field()).toHaveAttribute("placeholder", "http://localhost:5000");
    rerender(<SettingsTab backendUrl="http://elsewhere" onBackendUrlChange={vi.fn()} />);
    expect(field().value).toBe("http://srv:8080");
  });

  it.each([
    ["", true],
    ["   ", true],
    [" http://a ", false],
  ])("text %j disables the button: %s", (typed, disabled) => {
    render(<SettingsTab backendUrl="x" onBackendUrlChange={vi.fn()} />);
    fireEvent.change(field(), { target: { value: typed } });
    expect(button().hasAttribute("disabled")).toBe(disabled);
  });

  it("saves the trimmed address and shows the mark for 2000 ms", async () => {
    const pending = deferred();
    const change = vi.fn(() => pending.promise);
    render(<SettingsTab backendUrl="" onBackendUrlChange={change} />);
    fireEvent.change(field(), { target: { value: "  http://nas:5000  " } });
    fireEvent.click(button());
    expect(change).toHaveBeenCalledWith("http://nas:5000");
    expect(button()).toHaveTextContent("Saving…");
    expect(button()).toBeDisabled();
    await act(async () => pending.resolve());
    expect(screen.getByText("✅ Saved!")).toHaveClass("sdv-success");
    expect(button()).toHaveTextContent("Save Settings");
    act(() => vi.advanceTimersByTime(1999));
    expect(screen.queryByText("✅ Saved!")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText("✅ Saved!")).toBeNull();
  });

  it("shows a failed save in place until the next save", async () => {
    const failing = deferred();
    const change = vi.fn(() => failing.promise);
    render(<SettingsTab backendUrl="http://a" onBackendUrlChange={change} />);
    fireEvent.click(button());
    await act(async () => failing.reject("Permission denied (os error 13)"));
    expect(screen.queryByText("✅ Saved!")).toBeNull();
    expect(screen.getByText("❌ Permission denied (os error 13)")).toHaveClass("sdv-error");
    expect(button()).toHaveTextContent("Save Settings");
    change.mockReturnValue(Promise.resolve());
    await act(async () => fireEvent.click(button()));
    expect(screen.queryByText(/Permission denied/)).toBeNull();
    expect(screen.getByText("✅ Saved!")).toBeInTheDocument();
  });
});
