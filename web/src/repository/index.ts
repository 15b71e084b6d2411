export { RepositoryClient, ModNotFoundError, isServerModEntryList } from "./RepositoryClient";
export type { ServerModEntry, UploadOutcome } from "./RepositoryClient";
export { messageOf, failureText } from "./failure";
