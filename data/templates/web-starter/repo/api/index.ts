import { Hono } from "hono";

const app = new Hono();
app.get("/api/hello", (c) => c.json({ hello: "__rez_name__" }));
export default app;
