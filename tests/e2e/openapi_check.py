"""Checks real HTTP answers against the API description in docs/openapi.yaml.

Every answer must have a status the document lists for its route and method,
the content type listed for that status (none when no content is listed), a
body valid against that content's schema, and the headers the document marks
as required. `$ref`s inside schemas are resolved by jsonschema against the
whole document; those of responses, parameters and headers (OpenAPI reference
objects, not JSON Schema) by `ApiDocument.resolve`.
"""

from pathlib import Path

import jsonschema
import requests
import yaml

DOCUMENT_PATH = Path(__file__).resolve().parents[2] / "docs" / "openapi.yaml"
HTTP_METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load_document(path=DOCUMENT_PATH):
    with open(path, encoding="utf-8") as file:
        return yaml.safe_load(file)


def media_type_essence(content_type):
    """"text/plain; charset=utf-8" -> "text/plain"."""
    return content_type.split(";", 1)[0].strip().lower()


class ApiDocument:
    """The document, and which of its operations real answers have exercised."""

    def __init__(self, document):
        self.document = document
        # The document is its own base: "#/components/..." resolves inside it.
        self.resolver = jsonschema.RefResolver("", document)
        self.exercised = set()

    def operations(self):
        """Every (method, path template) the document describes."""
        return {(method, template) for template, item in self.document["paths"].items()
                for method in item if method in HTTP_METHODS}

    def operation(self, method, template):
        item = self.document["paths"].get(template)
        assert item is not None, f"{template} is not in the document"
        operation = item.get(method.lower())
        assert operation is not None, f"{method.upper()} {template} is not in the document"
        return operation

    def resolve(self, node):
        """The object a reference object points at (following chains); other nodes as they are."""
        while isinstance(node, dict) and set(node) <= {"$ref", "summary", "description"} and "$ref" in node:
            _, node = self.resolver.resolve(node["$ref"])
        return node

    def schema_errors(self, schema, instance):
        """The messages of what makes `instance` invalid against `schema`; empty when valid."""
        validator = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        return [f"{'/'.join(map(str, error.absolute_path)) or '(root)'}: {error.message}"
                for error in validator.iter_errors(instance)]

    def request_schema(self, operation):
        body = self.resolve(operation.get("requestBody"))
        if not body:
            return None
        return body["content"]["application/json"]["schema"]

    def check(self, method, template, answer, sent_json=None, sent_params=None):
        """Fails unless the document allows `answer` to a request to this route and method."""
        route = f"{method.upper()} {template}"
        operation = self.operation(method, template)
        status = str(answer.status_code)
        responses = operation["responses"]
        assert status in responses, (
            f"{route} answered {status}, which the document does not list ({sorted(responses)}): {answer.text!r}")
        response = self.resolve(responses[status])

        for name, header in response.get("headers", {}).items():
            header = self.resolve(header)
            value = answer.headers.get(name)
            if value is None:
                assert not header.get("required"), f"{route} {status}: header {name} missing"
                continue
            schema = header["schema"]
            instance = int(value) if schema.get("type") == "integer" and value.lstrip("-").isdigit() else value
            errors = self.schema_errors(schema, instance)
            assert not errors, f"{route} {status}: header {name}: {value!r}: {errors}"

        content = response.get("content")
        if not content:
            assert answer.content == b"", f"{route} {status}: the document lists no body, got {answer.content!r}"
            assert "content-type" not in answer.headers, f"{route} {status}: content type without a body"
        else:
            media = media_type_essence(answer.headers.get("content-type", ""))
            assert media in content, (
                f"{route} {status}: content type {answer.headers.get('content-type')!r}, "
                f"the document lists {sorted(content)}")
            if media.startswith("text/"):
                assert "charset=utf-8" in answer.headers["content-type"].lower(), (
                    f"{route} {status}: text without charset=utf-8: {answer.headers['content-type']!r}")
            instance = answer.json() if media == "application/json" else answer.text
            errors = self.schema_errors(content[media]["schema"], instance)
            assert not errors, f"{route} {status}: body {answer.text!r} does not match the document: {errors}"

        # What the server took must be what the document calls valid, and
        # what it refused as mis-shaped must be invalid there too.
        request_schema = self.request_schema(operation)
        if request_schema is not None and sent_json is not None:
            errors = self.schema_errors(request_schema, sent_json)
            if 200 <= answer.status_code < 300:
                assert not errors, f"{route}: the server took {sent_json!r}, the document refuses it: {errors}"
            if answer.status_code == 422:
                assert errors, f"{route}: the server refused {sent_json!r} as mis-shaped, the document takes it"
        if 200 <= answer.status_code < 300:
            for parameter in map(self.resolve, operation.get("parameters", [])):
                if parameter["in"] == "query" and parameter.get("required"):
                    assert parameter["name"] in (sent_params or {}), (
                        f"{route}: succeeded without the required query parameter {parameter['name']}")

        self.exercised.add((method.lower(), template))

    def client(self, base_url):
        return CheckedClient(self, base_url)


class CheckedClient:
    """Sends requests to one server and checks every answer against the document."""

    def __init__(self, api, base_url):
        self.api = api
        self.base_url = base_url

    def call(self, method, template, path=None, **kwargs):
        """Sends `method` to `template` with `path`'s values filled in (sent as given, not
        escaped again); the answer, checked against the document."""
        kwargs.setdefault("timeout", 10)
        answer = requests.request(method, self.base_url + template.format(**(path or {})), **kwargs)
        self.api.check(method, template, answer, sent_json=kwargs.get("json"), sent_params=kwargs.get("params"))
        return answer

    def expect(self, status, method, template, path=None, **kwargs):
        """As call, and fails unless the status is `status`."""
        answer = self.call(method, template, path, **kwargs)
        assert answer.status_code == status, (
            f"{method} {template}: expected {status}, got {answer.status_code} {answer.text!r}")
        return answer
