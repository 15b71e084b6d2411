import type { ReactNode } from "react";

/** Common frame of a tab: its title and its content in a column. */
export function TabFrame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="flex flex-col gap-4" style={{ padding: "0 1rem 1rem" }}>
      <h2 className="sdv-page-title">{title}</h2>
      {children}
    </div>
  );
}
